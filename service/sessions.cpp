/*
 * Finds music sessions and templates on disk by walking folders and asking logiciels which program
 * a file belongs to. The walk of sessions_du_dossier feeds derniere_session, which feeds the count
 * per program over the registered projects. Folders that cannot be opened are passed over, so a
 * result may be partial or empty but no error is reported.
 */
#include "service/sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"

namespace vrix::commun {

namespace {

// Folders entered below `dossier`: a set at dossier/a/b/c/d/Song.als is found,
// one a level deeper is not.
constexpr int PROFONDEUR_MAX = 4;
// Without its closing parenthesis: numbered copies "(plugins à jour 2)" go too.
constexpr std::string_view COPIE_PLUGINS = " (plugins à jour";

bool a_sauter(const std::string& nom) {
  return nom.starts_with('.') || logiciels::est_dossier_annexe(nom) || nom_exclu(nom) ||
         nom.find(COPIE_PLUGINS) != std::string::npos;
}

}  // namespace

std::vector<SessionTrouvee> sessions_du_dossier(const fs::path& dossier) {
  std::vector<SessionTrouvee> trouvees;
  // A stack of folders still to list, with their depth. The start is 0, so a/b/c/d is reached at
  // depth 4 and listed, but its own subfolders are not added.
  std::vector<std::pair<fs::path, int>> pile = {{dossier, 0}};
  while (!pile.empty()) {
    auto [courant, profondeur] = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    fs::directory_iterator it(courant, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& chemin = it->path();
      // Names may hold bytes that are not UTF-8; they are replaced before the text comparisons,
      // while the path itself keeps its bytes.
      if (a_sauter(texte::remplacer_invalides(chemin.filename().native()))) continue;
      if (const auto* logiciel = logiciels::logiciel_du_fichier(chemin)) {
        // A package project (a folder) is one file: never entered. Times before 1970 are not kept.
        struct stat s {};
        if (::stat(chemin.c_str(), &s) != 0 || s.st_mtim.tv_sec < 0) continue;
        trouvees.push_back({chemin, s.st_mtim.tv_sec, static_cast<std::uint32_t>(s.st_mtim.tv_nsec), logiciel});
        continue;
      }
      std::error_code ec_type;
      if (profondeur < PROFONDEUR_MAX && it->is_directory(ec_type)) pile.emplace_back(chemin, profondeur + 1);
    }
  }
  return trouvees;
}

std::optional<SessionTrouvee> derniere_session(const fs::path& dossier) {
  std::optional<SessionTrouvee> meilleure;
  for (auto& s : sessions_du_dossier(dossier)) {
    // Seconds are compared first, then nanoseconds. On a tie the one found later wins, because of
    // >=.
    if (!meilleure || std::pair(s.secondes, s.nanos) >= std::pair(meilleure->secondes, meilleure->nanos)) {
      meilleure = std::move(s);
    }
  }
  return meilleure;
}

// Each project counts once, for the program of its latest session; a project without a session
// adds nothing.
std::map<std::string, std::uint64_t, std::less<>> logiciels_des_projets(Appli& app) {
  std::map<std::string, std::uint64_t, std::less<>> comptes;
  const auto registre = registre::lire(app);
  for (const auto& [dossier, projet] : registre->projets) {
    if (auto s = derniere_session(fs::path(dossier))) ++comptes[std::string(s->logiciel->id)];
  }
  return comptes;
}

std::vector<fs::path> modeles_du_logiciel(const logiciels::Logiciel& logiciel, const fs::path& base) {
  std::vector<fs::path> modeles;
  for (const auto& dossier : logiciel.modeles) {
    std::error_code ec;
    fs::directory_iterator it(base / fs::path(dossier), ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto* du_fichier = logiciels::logiciel_du_fichier(it->path());
      if (du_fichier != nullptr && du_fichier->nom == logiciel.nom) modeles.push_back(it->path());
    }
  }
  // Sorted after the loop, so templates from several folders form one list, newest first.
  std::ranges::sort(modeles, logiciels::plus_recent_d_abord);
  return modeles;
}

}  // namespace vrix::commun
