#pragma once

// Moves and discards of the user's folders: nothing here deletes a file,
// items go to the Trash.
#include <filesystem>

#include "base/resultat.hpp"

namespace vrix::rangement {

namespace fs = std::filesystem;

// Moves `chemin` (a symbolic link itself) to the Trash; no journal line, no
// registry change: the caller decides what to log.
Resultat<void> mettre_a_la_corbeille(const fs::path& chemin);

}  // namespace vrix::rangement
