/*
 * Tells which sessions were saved after their newest export by pairing each followed folder with
 * the registry's projects below it and comparing file times in whole seconds. For a pair, the
 * project's session is found first. Exports are then looked for in two places, the followed
 * folder's "En cours" area and the tree of the session's own project root. Both searches feed one
 * `Exports` value, which keeps the latest time, and the session is left out when that time is not
 * older than its own. Folders that cannot be opened add nothing and do not stop the answer.
 */
#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/texte.hpp"
#include "logiciels/rendus.hpp"
#include "miroir/etat.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"
#include "service/programmes.hpp"
#include "service/registre.hpp"
#include "service/sessions.hpp"

namespace vrix::rendu {

namespace {

using ojson = nlohmann::ordered_json;

// How deep under the project root exports are looked for.
constexpr int PROFONDEUR_EXPORTS = 4;
// Folders that never hold exports (lower case), besides the programs' side folders.
constexpr std::array<std::string_view, 5> DOSSIERS_SANS_EXPORTS = {"freeze files", "freeze", "fades", "audio files",
                                                                   "session file backups"};

// Whole seconds since 1970; 0 when unreadable or earlier.
std::uint64_t secondes(const fs::path& p, bool suivre_liens) {
  struct stat s {};
  // An unreadable export still counts as one, with time 0. A session that reads as 0 is never late
  // once one export is found, since any time is at least 0.
  const int r = suivre_liens ? ::stat(p.c_str(), &s) : ::lstat(p.c_str(), &s);
  if (r != 0 || s.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(s.st_mtim.tv_sec);
}

bool sans_exports(const std::string& nom) {
  // Lower case serves the prefix and the list, so "_EXPORTS Mars" and "Freeze Files" both match;
  // the side-folder test gets the name as it stands.
  const std::string bas = texte::minuscules(nom);
  if (bas.starts_with("_exports ")) return true;
  for (auto n : DOSSIERS_SANS_EXPORTS) {
    if (bas == n) return true;
  }
  return logiciels::est_dossier_annexe(nom);
}

struct Exports {
  // None means that no export was seen, which is not the same as an export of time 0: the answer
  // then holds null.
  std::optional<std::uint64_t> dernier;
  void noter(std::uint64_t quand) {
    if (!dernier || quand > *dernier) dernier = quand;
  }
};

// "En cours/_Exports …/<root name>": the sounds directly inside.
void exports_en_cours(const fs::path& suivi, const std::string& nom_racine, Exports& exports) {
  // The export folder bears the cleaned name, so a root "A:B" is looked for as "A-B".
  const std::string nom = commun::nettoyer_nom(nom_racine);
  std::error_code ec;
  fs::directory_iterator it(suivi / "En cours", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto dossier = commun::nom_final(it->path());
    if (!dossier || !dossier->starts_with("_Exports ")) continue;
    // An error code of its own: an "_Exports " folder without this project would otherwise end the
    // outer loop too.
    std::error_code ec2;
    fs::directory_iterator f(it->path() / nom, ec2);
    for (; !ec2 && f != fs::directory_iterator(); f.increment(ec2)) {
      if (importation::a_extension_audio(f->path())) exports.noter(secondes(f->path(), true));
    }
  }
}

// The project's own tree, links not followed, down to four levels.
void exports_du_projet(const fs::path& dossier, int profondeur, Exports& exports) {
  const auto nom = commun::nom_final(dossier);
  // The root goes through this test as well, so a project folder named "FADES" gives nothing from
  // its own tree.
  if (nom && sans_exports(*nom)) return;
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // The status of the link itself: a link is neither a folder nor a regular file here, so it is
    // passed over and the walk cannot loop.
    const auto s = it->symlink_status(ec2);
    if (ec2) continue;
    const fs::path& p = it->path();
    if (fs::is_directory(s)) {
      // The root is level 1: files in root/a/b/c are read at level 4, and root/a/b/c/d is not
      // entered.
      if (profondeur < PROFONDEUR_EXPORTS) exports_du_projet(p, profondeur + 1, exports);
      continue;
    }
    if (!fs::is_regular_file(s)) continue;
    const auto fichier = commun::nom_final(p);
    // Exact case: "VRIX Rendu Mix.wav" is passed over, "vrix rendu mix.wav" counts.
    if (!fichier || fichier->starts_with("VRIX Rendu")) continue;
    if (!importation::a_extension_audio(p) || logiciels::est_fichier_annexe(p)) continue;
    exports.noter(secondes(p, false));
  }
}

std::optional<ojson> session_en_retard(const fs::path& suivi, const std::string& dossier, const std::string& projet) {
  std::optional<fs::path> session = dernier_als(dossier);
  // Another program's session is considered only when the folder gives no Live set, even if it is
  // the newer one.
  if (!session) {
    if (auto s = logiciels::derniere_session(dossier)) session = s->chemin;
  }
  if (!session) return std::nullopt;
  const std::uint64_t modifiee = secondes(*session, true);
  // Taken from the session, not from the registered folder, so the tree searched can start above
  // or below `dossier`.
  const fs::path racine = ableton::racine_du_projet(*session);
  Exports exports;
  exports_en_cours(suivi, commun::nom_final(racine).value_or(""), exports);
  exports_du_projet(racine, 1, exports);
  // An equal second counts as exported: for a session at 1000, an export at 1000 clears it and one
  // at 999 leaves it listed.
  if (exports.dernier && *exports.dernier >= modifiee) return std::nullopt;
  const auto* logiciel = logiciels::logiciel_du_fichier(*session);
  ojson o = ojson::object();
  o["projectId"] = projet;
  o["als"] = session->string();
  o["logiciel"] = logiciel ? ojson(logiciel->id) : ojson(nullptr);
  o["lecture"] = logiciel ? ojson(logiciels::lecture_texte(logiciel->lecture)) : ojson(nullptr);
  o["sessionModifieeLe"] = modifiee;
  o["dernierExportLe"] = exports.dernier ? ojson(*exports.dernier) : ojson(nullptr);
  return o;
}

}  // namespace

ojson en_retard(Appli& app) {
  const auto registre = registre::lire(app);
  ojson liste = ojson::array();
  for (const auto& etat : miroir::etats(app)) {
    const fs::path suivi(etat.racine);
    for (const auto& [dossier, projet] : registre->projets) {
      // Nested followed folders both accept the same project. Each looks in its own "En cours", so
      // the two answers may differ.
      if (!commun::commence_par(fs::path(dossier), suivi)) continue;
      if (auto o = session_en_retard(suivi, dossier, projet)) liste.push_back(std::move(*o));
    }
  }
  return liste;
}

}  // namespace vrix::rendu
