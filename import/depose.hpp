#pragma once

#include <filesystem>

namespace vrix::depose {

// Items that deposits, imports and the shared file-name filter never take.
bool a_ignorer(const std::filesystem::path& chemin);

}  // namespace vrix::depose
