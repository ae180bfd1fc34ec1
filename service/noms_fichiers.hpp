#pragma once

// File-name and extension helpers shared by imports, deposits, folder walks
// and the shared file-name filter.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrix::importation {

namespace fs = std::filesystem;

// The last name of the path; empty when there is none or it is not valid UTF-8.
std::string nom_fichier(const fs::path& chemin);
// The extension with only A-Z lower-cased; none when absent or not valid UTF-8.
std::optional<std::string> extension(const fs::path& chemin);
// The nine sound extensions that imports accept.
bool a_extension_audio(const fs::path& chemin);
// A session or folder name cleaned into a project title.
std::string titre_sans_backup(std::string_view nom);

}  // namespace vrix::importation

namespace vrix::depose {

// Items that deposits, imports and the shared file-name filter never take.
bool a_ignorer(const std::filesystem::path& chemin);

}  // namespace vrix::depose
