/*
 * Frees the local copies of files that were brought down from the cloud and that the site already
 * holds unchanged. Candidates are picked from the recorded facts and filtered by what Live has
 * open, then handled in chunks: the site's current versions are fetched, and a file is evicted
 * only if its size and digest both match. Any doubt, such as a failed read, an incomplete row or a
 * changed file, leaves the file where it is.
 */
#include "miroir/rendre.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/passes_aides.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

namespace {

using nlohmann::json;

// Kept in the application's state; the callback is empty until installer_live has been called.
struct SondeLive {
  LireLive lire{};
};

// Zero is accepted. The second test is needed because a JSON integer built from a signed value is
// not stored as unsigned; negatives, fractions and strings give nothing.
std::optional<std::uint64_t> entier_positif(const json& objet, std::string_view cle) {
  const auto it = objet.find(cle);
  if (it == objet.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Finds the size and digest of the current version only. With current_version 3, entry 3 must be
// present and complete: there is no fallback to entry 2. A deleted file gives nothing, and a
// missing current_version counts as 1.
std::optional<VersionSite> version_de_ligne(const json& ligne) {
  const auto deleted = ligne.find("deleted_at");
  if (deleted != ligne.end() && !deleted->is_null()) return std::nullopt;
  const std::uint64_t version = entier_positif(ligne, "current_version").value_or(1);
  const auto versions = ligne.find("file_versions");
  if (versions == ligne.end() || !versions->is_array()) return std::nullopt;
  for (const auto& v : *versions) {
    if (!v.is_object() || entier_positif(v, "version_no") != version) continue;
    const auto taille = entier_positif(v, "size_bytes");
    const auto empreinte = v.find("contenu_sha256");
    if (!taille || empreinte == v.end() || !empreinte->is_string()) return std::nullopt;
    return VersionSite{.taille = *taille, .empreinte = empreinte->get<std::string>()};
  }
  return std::nullopt;
}

using Candidat = std::pair<fs::path, std::string>;  // path, site file id

// The brought-down files already recorded as sent, that may go back now.
std::vector<Candidat> candidats(Appli& app) {
  const auto faits = faits_par_fichier(app);
  std::map<std::string, std::string> par_chemin;
  avec_rapatries(app, [&](const std::set<std::string>& rapatries) {
    for (const auto& [chemin, fichier] : faits) {
      // An empty id or "vide" is kept out, since the id is later used to query the site.
      if (fichier.empty() || fichier == "vide" || !rapatries.contains(chemin)) continue;
      par_chemin.insert_or_assign(chemin, fichier);
    }
  });
  std::vector<Candidat> eligibles;
  // With nothing to free, Live is not probed at all.
  if (par_chemin.empty()) return eligibles;

  std::vector<fs::path> racines;
  for (const auto& e : etats(app)) racines.emplace_back(e.racine);
  const auto registre = registre::lire(app);
  const auto sonde = app.etat_ou_nouveau<SondeLive>().copie();
  // Without a way to tell Live's set, the open project cannot be spared.
  const live::EtatLive live =
      sonde.lire ? sonde.lire() : live::EtatLive{.genre = live::EtatLive::Genre::Inconnu, .chemin = {}};
  for (auto& [chemin, fichier] : par_chemin) {
    if (peut_rendre(live, registre->projets, racines, app.nuage(), chemin)) eligibles.emplace_back(chemin, fichier);
  }
  return eligibles;
}

// The files of one chunk whose size and digest match the site's, evicted.
std::uint64_t rendre_lot(Appli& app, std::span<const Candidat> lot,
                         const std::unordered_map<std::string, VersionSite>& versions) {
  std::uint64_t rendus = 0;
  for (const auto& [chemin, fichier] : lot) {
    const auto site = versions.find(fichier);
    // No usable version for this id, for example because the file was deleted on the site: the
    // local copy stays.
    if (site == versions.end()) continue;
    struct stat s{};
    // The size is compared first because it costs one stat, while the digest needs the file's
    // content. A file that has vanished is skipped here too.
    if (::stat(chemin.c_str(), &s) != 0 || static_cast<std::uint64_t>(s.st_size) != site->second.taille) continue;
    // Computed from the content as it is now, so an edit that kept the same size is still noticed.
    const auto empreinte = depot::empreinte_fichier(app, chemin);
    if (!empreinte || *empreinte != site->second.empreinte) continue;
    // Only evictions that were accepted are counted.
    if (stockage::agir_icloud(app, "expulser", chemin)) ++rendus;
  }
  return rendus;
}

}  // namespace

// Rows without a string id or a usable current version are left out, so a lookup that finds
// nothing means "do not touch". If an id comes twice, the later usable row wins.
std::unordered_map<std::string, VersionSite> versions_courantes(const rest::Lignes& lignes) {
  std::unordered_map<std::string, VersionSite> versions;
  for (const auto& ligne : lignes) {
    if (!ligne.is_object()) continue;
    const auto id = ligne.find("id");
    if (id == ligne.end() || !id->is_string()) continue;
    if (auto v = version_de_ligne(ligne)) versions.insert_or_assign(id->get<std::string>(), std::move(*v));
  }
  return versions;
}

// Replaces any callback installed earlier.
void installer_live(Appli& app, LireLive lire) {
  app.etat_ou_nouveau<SondeLive>().avec([&](SondeLive& place) { place.lire = std::move(lire); });
}

asio::awaitable<std::uint64_t> rendre_deja_montes(Appli& app, const Acces& acces) {
  const std::vector<Candidat> eligibles = co_await app.bloquant([&app] { return candidats(app); });
  std::uint64_t rendus = 0;
  for (std::size_t debut = 0; debut < eligibles.size(); debut += LOT_FICHIERS_SITE) {
    // A view into eligibles, which lives in the coroutine frame and so outlasts the awaits below.
    // The last chunk is shorter: with chunks of 100, 250 candidates would give 100, 100 and 50.
    const std::span<const Candidat> lot =
        std::span(eligibles).subspan(debut, std::min(LOT_FICHIERS_SITE, eligibles.size() - debut));
    std::vector<std::string> ids;
    for (const auto& c : lot) ids.push_back(c.second);
    rest::Parametres parametres = {{"select", std::string(COLONNES_VERSION_COURANTE)}, {"id", rest::liste_in(ids)}};
    std::string table = "files";
    auto lignes = co_await lire_table(app, acces, std::move(table), std::move(parametres));
    // A failed read skips this chunk only; its files stay local and the next chunks are still
    // tried.
    if (!lignes) continue;
    const auto versions = versions_courantes(*lignes);
    // Capturing by reference is sound here because the coroutine stays suspended, with its locals
    // alive, until the work is done.
    rendus += co_await app.bloquant([&app, &lot, &versions] { return rendre_lot(app, lot, versions); });
  }
  if (rendus > 0) {
    journal::ecrire(app, fmt::format("miroir : {} fichier(s) déjà montés et identiques sur le site, rendus au nuage",
                                     rendus));
  }
  co_return rendus;
}

}  // namespace vrix::miroir
