// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/liberation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "dossiers/bibliotheque.hpp"
#include "envois/depot.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passe_stockage.hpp"
#include "miroir/rendre.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"

namespace vrix::bibliotheque {

namespace {

using json = nlohmann::json;

// Reasons for keeping a folder, written as they stand in the "reste" field of its record.
constexpr std::string_view LIVE = "Live l'a ouvert";
constexpr std::string_view DEDANS = "un projet dedans, ou gardé sur ce Mac";
// The number of days is plain text, not computed from `RECENT`: change one and the other must
// follow.
constexpr std::string_view TOUCHE = "touché depuis moins de 14 jours";
constexpr std::string_view DIFFERENT = "un fichier n'est pas identique sur VRIX";
// A folder name, not a reason: see `sous_les_infos_de_live`.
constexpr std::string_view INFOS_LIVE = "Ableton Project Info";

// JSON text must be valid UTF-8 and a file name need not be. The result is for the record only and
// may no longer name the file on disk.
std::string texte_chemin(const fs::path& p) { return texte::remplacer_invalides(p.string()); }

// A linked folder is taken only strictly below the root, spelled without "."
// or "..", and reached through no link below the root: otherwise the
// deletion could land outside the library.
bool dans_la_bibliotheque(const fs::path& dossier, const fs::path& racine) {
  // Comes before the prefix test, which goes by components: root/../x would otherwise pass as
  // lying below the root.
  for (const auto& c : dossier) {
    if (c == "." || c == "..") return false;
  }
  // The root itself has as many components as the root, so "<=" refuses it: only something deeper
  // can be deleted.
  if (!commun::commence_par(dossier, racine) ||
      commun::composantes(dossier).size() <= commun::composantes(racine).size()) {
    return false;
  }
  fs::path vu = racine;
  const auto sous = dossier.lexically_relative(racine);
  // With root /m/VRIX and folder /m/VRIX/Nord/Morceau, Nord is checked, then Morceau. A link, a
  // plain file or a missing entry at any step refuses the whole path. The root itself is not
  // checked.
  for (const auto& c : sous) {
    if (c.empty()) continue;
    vu /= c;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(vu, ec))) return false;
  }
  return true;
}

// A file compared, as the walk saw it.
struct Vu {
  std::uint64_t taille = 0;
  std::int64_t modifie = 0;  // whole seconds
};

// What one walk learned about a folder. Once `recent` is true the lists are incomplete and only
// `octets` keeps growing, so `recent` must be read before the rest.
struct Releve {
  std::uint64_t octets = 0;
  bool recent = false;
  std::vector<stockage::FichierLocal> fichiers;
  std::vector<std::string> ids;  // the site ids known, in walk order
  std::map<fs::path, Vu> vus;
};

// Files below this folder do not make a project recent, but they are still compared with the site
// like the others.
bool sous_les_infos_de_live(const fs::path& chemin) {
  return std::ranges::any_of(chemin, [](const fs::path& c) { return c == INFOS_LIVE; });
}

// Blocking. Links are not followed; entries that cannot be read are skipped.
Releve relever(Appli& app, const fs::path& dossier, const registre::Registre& reg, std::uint64_t seuil) {
  Releve r;
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path chemin = it->path();
    struct stat s {};
    if (::lstat(chemin.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    // Counted before the Finder files are set aside: they take up space that the deletion frees,
    // though they are neither compared nor counted as files.
    r.octets += stockage::taille_sur_disque(chemin);
    if (est_fichier_finder(chemin.filename().string())) continue;
    // The sign is tested before the cast, since a negative time would become a huge unsigned
    // number and look recent. The limit is included: with a threshold of 1000, a time of 1000 is
    // recent and 999 is not.
    if (s.st_mtim.tv_sec >= 0 && static_cast<std::uint64_t>(s.st_mtim.tv_sec) >= seuil &&
        !sous_les_infos_de_live(chemin)) {
      r.recent = true;
    }
    // Once one file is recent the folder stays: no digest is needed.
    if (r.recent) continue;
    // A file whose digest cannot be computed still enters the list, without one, so that the
    // comparison sees it instead of passing over it.
    stockage::FichierLocal f;
    if (auto empreinte = depot::empreinte_fichier(app, chemin)) {
      f.empreinte = std::move(*empreinte);
      f.taille = static_cast<std::uint64_t>(s.st_size);
    }
    auto fiche = reg.fichiers.find(registre::cle_du_chemin(chemin));
    // Only files the registry ties to a site id can be asked for later; the others stay in
    // `fichiers` with no id.
    if (fiche != reg.fichiers.end() && !fiche->second.fichier.empty()) {
      f.fichier = fiche->second.fichier;
      r.ids.push_back(fiche->second.fichier);
    }
    r.fichiers.push_back(std::move(f));
    // Size and time were taken before the digest was computed, so a file written to during that
    // reading can still be noticed by `revoir`.
    r.vus.insert_or_assign(chemin, Vu{static_cast<std::uint64_t>(s.st_size), static_cast<std::int64_t>(s.st_mtim.tv_sec)});
  }
  return r;
}

// Blocking, just before the deletion, which nothing could undo: every file
// compared is still as it was read, and no other file came in.
std::optional<std::string> revoir(const fs::path& dossier, const std::map<fs::path, Vu>& vus) {
  // First the known files: one that is gone or has another size or time stops the deletion. Times
  // are compared in whole seconds, as `relever` kept them.
  for (const auto& [chemin, vu] : vus) {
    struct stat s {};
    if (::lstat(chemin.c_str(), &s) != 0) return std::string(stockage::DISPARU_PENDANT_VERIFICATION);
    if (static_cast<std::uint64_t>(s.st_size) != vu.taille || s.st_mtim.tv_sec != vu.modifie) {
      return std::string(stockage::CHANGE_PENDANT_VERIFICATION);
    }
  }
  std::error_code ec;
  // No permission error is skipped here, unlike in `relever`: a subfolder passed over there raises
  // an error now and keeps the project.
  fs::recursive_directory_iterator it(dossier, fs::directory_options::none, ec);
  // What cannot be listed now could not be deleted either.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat s {};
    if (::lstat(it->path().c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    // `relever` left Finder files out of `vus`, so they must be let through here or they would
    // look like newcomers.
    if (!vus.contains(it->path()) && !est_fichier_finder(it->path().filename().string())) {
      return std::string(stockage::CHANGE_PENDANT_VERIFICATION);
    }
  }
  // An error ends the walk early, whether on opening or on a later step, so what was seen proves
  // nothing about the rest.
  if (ec) return fmt::format("effacement : {}", ec.message());
  return std::nullopt;
}

// What the pass knows before the first project.
struct Depart {
  // The record of a finished pass; its mere presence stops the next one in `partir`.
  fs::path fait;
  std::vector<std::string> projets;
  fs::path racine;
  miroir::Acces acces;
  live::EtatLive live;
  stockage::DocumentsRecents recents;
  // Times at or above this one count as recent, for files and for Live's documents alike.
  std::uint64_t seuil = 0;
  std::map<std::string, std::string> liens;
  // One snapshot for the whole pass: later changes to the registry are not seen by the projects
  // that follow.
  registre::Instantane registre;
};

std::optional<std::vector<std::string>> lire_liste(const fs::path& fichier) {
  auto texte = fichiers::lire_tout(fichier);
  if (!texte) return std::nullopt;
  // Parsing without exceptions: broken text gives a discarded value, which is not an object and
  // ends at the next test.
  const auto j = json::parse(*texte, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const json liste = j.value("projets", json());
  // A missing "projets" key gives null and so no list, which stops the pass. An empty array is a
  // valid list: the pass runs and writes an empty record.
  if (!liste.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& e : liste) {
    if (e.is_string()) ids.push_back(e.get<std::string>());
  }
  return ids;
}

json ligne_liberee(std::string_view projet, const fs::path& dossier, std::uint64_t fichiers, std::uint64_t octets) {
  // "parti" marks a freed folder, where `ligne_gardee` writes "reste".
  return json{{"dossier", texte_chemin(dossier)}, {"fichiers", fichiers}, {"parti", octets}, {"projet", projet}};
}

bool ouvert_par_live(const Depart& d, const fs::path& dossier) {
  if (d.live.genre == live::EtatLive::Genre::Ouvert && commun::est_dans(d.live.chemin, dossier)) return true;
  // A document counts by its own time in Live's list, even when no file in the folder has changed
  // lately.
  return std::ranges::any_of(d.recents, [&](const auto& r) { return r.second >= d.seuil && commun::est_dans(r.first, dossier); });
}

bool projet_dedans(const registre::Registre& reg, const fs::path& dossier) {
  return std::ranges::any_of(reg.projets, [&](const auto& p) {
    const fs::path autre(p.first);
    // The folder's own entry in the registry must not keep it; only another project further inside
    // does.
    return commun::est_dans(autre, dossier) && !commun::meme_chemin(autre, dossier);
  });
}

// One project: the record written for it, and the bytes freed when it went.
struct Issue {
  json ligne;
  // Empty when the folder was kept; `liberer` counts a project as freed only when this is set.
  std::optional<std::uint64_t> octets;
};

// Goes from the cheapest check to the dearest: what is in memory, then the walk with its digests,
// then the site. The first reason found keeps the folder. `d` and `effacer` are references, so the
// caller must hold them until this ends.
asio::awaitable<Issue> examiner(Appli& app, const Depart& d, std::string projet, fs::path dossier,
                                const Effacement& effacer) {
  const auto garder = [&](std::string_view reste) { return Issue{ligne_gardee(projet, dossier, reste), std::nullopt}; };
  if (ouvert_par_live(d, dossier)) co_return garder(LIVE);
  // Points into this coroutine's frame, which stays alive while the blocking work is awaited.
  const fs::path* dos = &dossier;
  if (projet_dedans(*d.registre, dossier) ||
      co_await app.bloquant([dos] { return stockage::garde_sur_le_mac(*dos); })) {
    co_return garder(DEDANS);
  }
  const Depart* dp = &d;
  const Releve releve = co_await app.bloquant([&app, dos, dp] { return relever(app, *dos, *dp->registre, dp->seuil); });
  if (releve.recent) co_return garder(TOUCHE);

  std::unordered_map<std::string, miroir::VersionSite> site;
  // Asks in slices: with slices of 100, 250 ids would be read as 0 to 100, 100 to 200 and 200 to
  // 250.
  for (std::size_t i = 0; i < releve.ids.size(); i += miroir::LOT_FICHIERS_SITE) {
    const auto fin = std::min(releve.ids.size(), i + miroir::LOT_FICHIERS_SITE);
    const std::vector<std::string> lot(releve.ids.begin() + static_cast<std::ptrdiff_t>(i),
                                       releve.ids.begin() + static_cast<std::ptrdiff_t>(fin));
    rest::Parametres p{{"select", std::string(miroir::COLONNES_VERSION_COURANTE)}, {"id", rest::liste_in(lot)}};
    std::string table = "files";
    auto lignes = co_await miroir::lire_table(app, d.acces, table, p);
    // A slice that could not be read adds nothing to `site`, so its files have no version there to
    // be matched with.
    if (lignes) site.merge(miroir::versions_courantes(*lignes));
  }
  if (!stockage::tous_identiques(releve.fichiers, site)) co_return garder(DIFFERENT);

  // Link first, so that a links file that cannot be rewritten keeps
  // everything; then the last look, the deletion, and only then the registry.
  const std::string* pr = &projet;
  auto oublie = co_await app.bloquant([&app, pr] { return stockage::oublier_lien(app, *pr); });
  if (!oublie) co_return garder(oublie.error());
  const Releve* rv = &releve;
  const Effacement* ef = &effacer;
  auto reste = co_await app.bloquant([&app, dos, rv, ef]() -> std::optional<std::string> {
    // Asked again because digests and site reads take time, and a program may have opened the
    // folder since the first check.
    if (stockage::ouvert_dans_un_logiciel(app, *dos)) return std::string(LIVE);
    if (auto change = revoir(*dos, rv->vus)) return change;
    if (const auto ec = (*ef)(*dos)) return fmt::format("effacement : {}", ec.message());
    return std::nullopt;
  });
  // The link comes back on any refusal, a deletion that stopped halfway included, and the registry
  // has not been touched yet.
  if (reste) {
    co_await app.bloquant([&app, pr, dos] { stockage::remettre_lien(app, *pr, *dos); });
    co_return garder(*reste);
  }
  co_await app.bloquant([&app, dos] { registre::oublier(app, *dos); });
  co_return Issue{ligne_liberee(projet, dossier, releve.fichiers.size(), releve.octets), releve.octets};
}

// The start; none when the pass must stop and stay armed.
asio::awaitable<std::optional<Depart>> partir(Appli& app, fs::path fait, fs::path liste) {
  Depart d;
  d.fait = fait;
  const fs::path* f = &fait;
  const fs::path* l = &liste;
  auto lue = co_await app.bloquant([f, l]() -> std::optional<std::vector<std::string>> {
    std::error_code ec;
    // Looks at the entry itself, so even a link leading nowhere counts as a finished pass.
    if (fs::exists(fs::symlink_status(*f, ec))) return std::nullopt;
    return lire_liste(*l);
  });
  if (!lue) co_return std::nullopt;
  d.projets = std::move(*lue);
  auto racine = bibliotheque::racine();
  if (!racine) co_return std::nullopt;
  d.racine = *racine;
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return std::nullopt;
  d.acces = std::move(*acces);
  d.live = co_await app.bloquant([&app] { return live::session_ouverte(app); });
  // Without knowing what Live has open, no folder can be judged, so the whole pass stops.
  if (d.live.genre == live::EtatLive::Genre::Inconnu) co_return std::nullopt;
  d.recents = co_await app.bloquant([&app] { return stockage::documents_recents_de_live(app); });
  const std::uint64_t maintenant = commun::maintenant(app);
  // Unsigned subtraction would wrap: with a clock at 5 and `RECENT` at 10 the threshold becomes 0,
  // every file dated 1970 or later is recent, and nothing is deleted on that ground.
  d.seuil = maintenant > RECENT ? maintenant - RECENT : 0;
  d.liens = co_await app.bloquant([&app] { return lire_liens(app); });
  d.registre = co_await registre::lire_attendu(app);
  co_return d;
}

}  // namespace

// An absent folder is no error. On failure, part of the content may already be gone. Links inside
// are removed, not followed.
std::error_code effacer_dossier(const fs::path& dossier) {
  std::error_code ec;
  fs::remove_all(dossier, ec);
  return ec;
}

json ligne_gardee(std::string_view projet, const fs::path& dossier, std::string_view reste) {
  return json{{"dossier", texte_chemin(dossier)}, {"projet", projet}, {"reste", reste}};
}

asio::awaitable<Resultat<Liberation>> liberer(Appli& app, Effacement effacer) {
  auto fait = fichiers::chemin(app, NOM_LIBERER_FAIT);
  auto liste = fichiers::chemin(app, NOM_LIBERER);
  if (!fait || !liste) co_return Erreur("pas de dossier de données");
  auto depart = co_await partir(app, *fait, *liste);
  // A pass that cannot start gives the same empty result as one that freed nothing, but writes no
  // record.
  if (!depart) co_return Liberation{};
  const Depart& d = *depart;

  Liberation bilan;
  json lignes = json::array();
  for (const auto& id : d.projets) {
    const auto lien = d.liens.find(id);
    // A listed project with no link, or one linked outside the library, is passed over and leaves
    // no line in the record.
    if (lien == d.liens.end()) continue;
    fs::path dossier(lien->second);
    const fs::path* dos = &dossier;
    const fs::path* racine = &d.racine;
    if (!co_await app.bloquant([dos, racine] { return dans_la_bibliotheque(*dos, *racine); })) continue;
    auto issue = co_await examiner(app, d, id, dossier, effacer);
    if (issue.octets) {
      ++bilan.projets;
      bilan.octets += *issue.octets;
    }
    lignes.push_back(std::move(issue.ligne));
  }

  // Ids and error messages may hold invalid UTF-8: they are written with a replacement character,
  // where the default handler would throw after folders were deleted.
  const std::string texte = lignes.dump(2, ' ', false, json::error_handler_t::replace);
  // Written even when no project was examined, which ends the work for good. If the write fails
  // the next pass starts over, and projects already freed are skipped since their link is gone.
  const fs::path* f = &d.fait;
  (void)co_await app.bloquant([f, &texte] { return fichiers::ecrire_atomique(*f, texte); });
  // Whole decimal megabytes, rounded down: 1,999,999 bytes are shown as 1.
  journal::ecrire(app, fmt::format("bibliothèque : {} projet(s) identiques sur VRIX rendus au site, {} Mo libérés "
                                   "(liberer-bibliotheque.fait.json)",
                                   bilan.projets, bilan.octets / 1'000'000));
  co_return bilan;
}

}  // namespace vrix::bibliotheque
