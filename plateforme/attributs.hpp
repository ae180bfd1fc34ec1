#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vrix::plateforme {

// Extended attributes of the path itself (a symbolic link is not followed).
// A path holding a NUL byte is refused (false / none).
bool poser_attribut(const std::filesystem::path& chemin, std::string_view nom, std::string_view valeur);
bool retirer_attribut(const std::filesystem::path& chemin, std::string_view nom);
std::optional<std::string> lire_attribut(const std::filesystem::path& chemin, std::string_view nom);

// The same with the system's reason, for callers that tell an absent
// attribute (none) from one that cannot be read; a path holding a NUL byte
// is refused with EINVAL. Writes answer an empty code on success.
std::expected<std::optional<std::string>, std::error_code> lire_attribut_ou_erreur(
    const std::filesystem::path& chemin, std::string_view nom);
std::error_code poser_attribut_ou_erreur(const std::filesystem::path& chemin, std::string_view nom,
                                         std::string_view valeur);
std::error_code retirer_attribut_ou_erreur(const std::filesystem::path& chemin, std::string_view nom);

}  // namespace vrix::plateforme
