#pragma once

// Whether two folders an activity names are one: the rule lives in service/
// because the mirror, below this folder, compares paths the same way.
#include "service/commun.hpp"

namespace vrix::activite {

using commun::meme_chemin;

}  // namespace vrix::activite
