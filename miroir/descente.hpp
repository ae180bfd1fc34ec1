#pragma once

#include <filesystem>
#include <string_view>

namespace vrix::descente {

// Where the site's version of a locally changed file goes: a session file
// into "Backup" beside it, any other file beside it.
std::filesystem::path nom_de_copie(const std::filesystem::path& chemin, std::string_view horodatage);

}  // namespace vrix::descente
