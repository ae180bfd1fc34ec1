#pragma once

// The sessions the music programs have open right now. Blocking: the system's
// process list is read at every call, nothing is kept.
#include <filesystem>
#include <vector>

#include "service/etat_live.hpp"

namespace vrix {
class Appli;
}

namespace vrix::logiciels {

namespace fs = std::filesystem;

struct SessionsOuvertes {
  std::vector<fs::path> fichiers;  // in the programs other than Live, path order, no repeat
  live::EtatLive live;
  bool operator==(const SessionsOuvertes&) const = default;
};

// Sessions open in the programs other than Live.
std::vector<fs::path> fichiers_ouverts(Appli& app);
SessionsOuvertes sessions_ouvertes(Appli& app);
// True when one of these sessions may lie in `chemin` (case and accents
// aside); always when Live runs with a set that cannot be told.
bool ouvert_dans(const SessionsOuvertes& sessions, const fs::path& chemin);
// True when a music program may have a session open in `chemin` (case and
// accents aside); always while Live runs with a set that cannot be told.
bool chemin_ouvert(Appli& app, const fs::path& chemin);

}  // namespace vrix::logiciels
