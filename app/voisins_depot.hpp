#pragma once

// The direct engine's calls up into the mirror, storage, import and opening
// folders, wired once at start-up.
#include "envois/depot_version.hpp"

namespace vrix::main {

depot::Voisins voisins_depot();

}  // namespace vrix::main
