#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix::dossier {

namespace fs = std::filesystem;

// For each path: its remainder under the root, or the whole path as text.
std::vector<std::string> chemins_relatifs(const std::vector<fs::path>& chemins, const fs::path& racine);

// The folder that a relative text names under a project folder. Refuses what
// could leave it: an absolute text, a ".." component, a NUL byte.
std::optional<fs::path> sous_le_projet(const fs::path& projet, std::string_view relatif);

}  // namespace vrix::dossier
