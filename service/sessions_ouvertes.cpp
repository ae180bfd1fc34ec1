/*
 * Finds open sessions from two sources: the files held by the music programs' processes, and what
 * the `live` functions tell of Live's set. Each open file is climbed to the session that holds it,
 * then sessions_ouvertes puts both answers in one value that ouvert_dans compares with a path. A
 * caller with several paths can take that value once and test them all, where chemin_ouvert
 * queries the system anew for its one path.
 */
#include "service/sessions_ouvertes.hpp"

#include <algorithm>
#include <string_view>

#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/live.hpp"
#include "service/programmes.hpp"

namespace vrix::logiciels {

namespace {

constexpr std::string_view NOM_LIVE = "Ableton Live";

// Live's own processes never count: its set is read from its log.
bool est_un_logiciel(std::string_view nom) {
  for (const auto& l : LOGICIELS) {
    if (l.nom == NOM_LIVE) continue;
    if (std::ranges::find(l.processus, nom) != l.processus.end()) return true;
  }
  return false;
}

// The path itself or its closest ancestor that bears a session extension
// (a project package rather than a file inside it).
std::optional<fs::path> session_du_chemin(fs::path p) {
  // From /m/B/B.logicx/Resources/x two steps up reach B.logicx; /usr/lib/libc.so climbs to the
  // root, whose parent is itself, and gives none.
  for (;;) {
    if (logiciel_du_fichier(p) != nullptr) return p;
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace

std::vector<fs::path> fichiers_ouverts(Appli& app) {
  auto liste = app.processus().processus();
  if (!liste) return {};
  std::vector<std::string> pids;
  for (const auto& p : *liste) {
    if (est_un_logiciel(p.nom) && std::ranges::find(pids, p.pid) == pids.end()) pids.push_back(p.pid);
  }
  std::vector<fs::path> sessions;
  for (const auto& pid : pids) {
    auto fichiers = app.processus().fichiers_ouverts(pid);
    if (!fichiers) continue;
    for (const auto& f : *fichiers) {
      if (auto s = session_du_chemin(f)) sessions.push_back(std::move(*s));
    }
  }
  // Sorting first puts equal paths side by side, the only repeats std::unique removes.
  std::ranges::sort(sessions);
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  return sessions;
}

SessionsOuvertes sessions_ouvertes(Appli& app) {
  SessionsOuvertes s;
  s.fichiers = fichiers_ouverts(app);
  s.live = live::session_ouverte(app);
  return s;
}

bool chemin_ouvert(Appli& app, const fs::path& chemin) { return ouvert_dans(sessions_ouvertes(app), chemin); }

bool ouvert_dans(const SessionsOuvertes& s, const fs::path& chemin) {
  for (const auto& f : s.fichiers) {
    if (commun::est_dans(f, chemin)) return true;
  }
  switch (s.live.genre) {
    case live::EtatLive::Genre::Inconnu: return true;
    case live::EtatLive::Genre::Ouvert: return commun::est_dans(s.live.chemin, chemin);
    case live::EtatLive::Genre::Absent: break;
  }
  return false;
}

}  // namespace vrix::logiciels
