/*
 * Reports the sounds that Live sets refer to but that are not on disk. verifier_sons takes the
 * linked folders in turn, lists the sets at the top of each and builds one index of the file names
 * below it, shared by those sets. sons_introuvables then checks the references of each set against
 * the disk and that index, and what remains becomes journal lines. Directory reads use error
 * codes, so a listing that fails ends early instead of throwing.
 */
#include "dossiers/sons.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/ableton.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::bibliotheque {

namespace {

constexpr std::array<std::string_view, 7> EXTENSIONS_SON = {"wav", "aif", "aiff", "flac", "mp3", "m4a", "ogg"};
constexpr std::size_t NOMS_CITES = 5;

bool est_un_son(std::string_view nom) {
  const auto ext = commun::extension_brute(fs::path(std::string(nom)));
  if (!ext) return false;
  return std::ranges::find(EXTENSIONS_SON, texte::minuscules_ascii(*ext)) != EXTENSIONS_SON.end();
}

bool existe(const fs::path& chemin) {
  std::error_code ec;
  return fs::exists(chemin, ec);
}

bool trouve(const ableton::ReferenceFichier& r, const fs::path& dossier, const IndexNoms& index) {
  // The paths the set gives are tried first; the index then catches a sound moved inside the
  // folder: Samples/Imported/deplace.wav counts as found when Samples/Ailleurs/deplace.wav exists.
  if (r.relatif && existe(dossier / *r.relatif)) return true;
  if (r.absolu && existe(fs::path(*r.absolu))) return true;
  return index.contains(commun::nom_comparable(r.nom));
}

// The sets directly in the folder, by name; none when it cannot be listed.
std::vector<fs::path> sets_de(const fs::path& dossier) {
  std::vector<fs::path> sets;
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (ableton::est_set(it->path())) sets.push_back(it->path());
  }
  std::ranges::sort(sets);
  return sets;
}

}  // namespace

IndexNoms index_des_noms(const fs::path& dossier) {
  IndexNoms index;
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // This error code is separate from ec, which the loop tests: an entry whose type cannot be
    // read is skipped without ending the walk.
    std::error_code e;
    if (it->is_directory(e) || e) continue;
    index.insert(commun::nom_comparable(it->path().filename().string()));
  }
  return index;
}

std::vector<SonsIntrouvables> sons_introuvables(Appli& app, const std::vector<fs::path>& sets, const fs::path& dossier,
                                                const IndexNoms& index) {
  std::vector<SonsIntrouvables> rapport;
  for (const auto& set : sets) {
    const auto texte = ableton::texte_du_set(app, set);
    if (!texte) continue;
    SonsIntrouvables manque{set, {}};
    for (const auto& r : ableton::references_de_fichiers(*texte)) {
      if (!est_un_son(r.nom) || trouve(r, dossier, index)) continue;
      if (std::ranges::find(manque.noms, r.nom) == manque.noms.end()) manque.noms.push_back(r.nom);
    }
    if (!manque.noms.empty()) rapport.push_back(std::move(manque));
  }
  return rapport;
}

void verifier_sons(Appli& app) {
  for (const auto& [projet, texte] : lire_liens(app)) {
    const fs::path dossier(texte);
    ableton::poser_infos_bibliotheque(app, dossier);
    const auto sets = sets_de(dossier);
    // Without a set there is nothing to compare, so the walk of the whole tree is spared.
    if (sets.empty()) continue;
    const auto index = index_des_noms(dossier);
    for (const auto& [set, noms] : sons_introuvables(app, sets, dossier, index)) {
      // The line gives the full count but at most NOMS_CITES names: 8 missing sounds are counted
      // as 8, with five named.
      const auto n = static_cast<long>(std::min(noms.size(), NOMS_CITES));
      const std::vector<std::string> cites(noms.begin(), noms.begin() + n);
      journal::ecrire(app, fmt::format("bibliothèque : « {} » nomme {} son(s) introuvable(s) : {}",
                                       registre::cle_du_chemin(set), noms.size(), fmt::join(cites, ", ")));
    }
  }
}

}  // namespace vrix::bibliotheque
