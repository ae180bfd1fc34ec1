#pragma once

#include <filesystem>
#include <optional>

namespace vrix::commun {

namespace fs = std::filesystem;

// HOME when set (an empty value is used as it is), else USERPROFILE, else none.
std::optional<fs::path> dossier_personnel();

}  // namespace vrix::commun
