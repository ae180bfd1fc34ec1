#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vrix::descente {

// Where the site's version of a locally changed file goes: a session file
// into "Backup" beside it, any other file beside it.
std::filesystem::path nom_de_copie(const std::filesystem::path& chemin, std::string_view horodatage);

// The local name of a site name: never a separator, a NUL or a name that
// leaves its folder.
std::string nom_local(std::string_view nom);
inline constexpr std::string_view SANS_NOM = "sans nom";

}  // namespace vrix::descente
