#pragma once

#include <filesystem>

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

// True when a project being opened or transferred has its registered folder
// at, inside or above `chemin` (whole components, compared exactly).
bool en_ouverture(Appli& app, const std::filesystem::path& chemin);

}  // namespace vrix::ouvrir
