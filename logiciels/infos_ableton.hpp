#pragma once

// The one-time repair that gives every Live project folder under the followed
// folders its "Ableton Project Info".
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::logiciels {

// Its presence alone says the repair has run in this data folder.
inline constexpr std::string_view MARQUEUR_INFOS_ABLETON = "infos-ableton-1110.json";

// Blocking: walks the folders of every mirror state, then the studio's.
void reparer_infos_ableton(Appli& app);

}  // namespace vrix::logiciels
