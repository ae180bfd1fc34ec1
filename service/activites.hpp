#pragma once

// The activities' local folders as `activites.json` records them: the
// reading side, which the mirror, the folder trees and the lock code share.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::activite {

inline constexpr std::string_view FICHIER_ACTIVITES = "activites.json";

// Organisation id → folder. Never fails: a missing data folder or file, an
// unreadable one, or anything but an object of texts gives the empty map,
// with nothing logged.
std::map<std::string, std::string> lire_activites(Appli& app);

// Read again on every call: another window may have chosen a folder meanwhile.
std::optional<std::string> dossier_de(Appli& app, std::string_view org);

}  // namespace vrix::activite
