#pragma once

#include <filesystem>

#include "base/resultat.hpp"

namespace vrix::plateforme {

// Moves a file or folder (a symbolic link itself, not its target) to the
// user's Trash: the home Trash with its record of where the item came from,
// or a volume's own Trash where the desktop's rules allow one. A move the
// system refuses is a failure, with its reason; nothing is ever deleted instead.
Resultat<void> mettre_a_la_corbeille(const std::filesystem::path& chemin);

// The path lies inside one of the places a move to the Trash lands in: the
// home Trash, or a volume's ".Trash-<uid>" or ".Trash/<uid>".
bool dans_la_corbeille(const std::filesystem::path& chemin);

}  // namespace vrix::plateforme
