#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrix::plateforme {

// Extended attributes of the path itself (a symbolic link is not followed).
// A path holding a NUL byte is refused (false / none).
bool poser_attribut(const std::filesystem::path& chemin, std::string_view nom, std::string_view valeur);
bool retirer_attribut(const std::filesystem::path& chemin, std::string_view nom);
std::optional<std::string> lire_attribut(const std::filesystem::path& chemin, std::string_view nom);

}  // namespace vrix::plateforme
