// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/studio_projet.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "activites/studio_freres.hpp"
#include "activites/studio_sons.hpp"
#include "envois/depot.hpp"
#include "miroir/rendre.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/programmes.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::studio {

namespace {

// Decimal units for the log lines. The divisions are whole, so anything below one unit is shown as
// 0.
constexpr std::uint64_t MO = 1'000'000;
constexpr std::uint64_t GO = 1'000'000'000;
// The number of days given to the release step when space is very low. The longer one below
// applies otherwise.
constexpr std::uint64_t JOURS_PLACE_BASSE = 3;
constexpr std::uint64_t JOURS_PLACE = 7;

// Joins the path to the system's message, so an entry in the error list makes sense on its own.
std::string texte_erreur(const fs::path& chemin, const std::error_code& ec) {
  return fmt::format("{} : {}", chemin.string(), ec.message());
}

// Depth first, each folder's entries by name so that two walks agree.
void parcourir(const fs::path& base, const fs::path& dossier, std::size_t profondeur, Parcours& p) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) {
    // A folder that cannot be opened is recorded and skipped. The rest of the walk goes on.
    p.erreurs.push_back(texte_erreur(dossier, ec));
    return;
  }
  std::vector<fs::directory_entry> entrees;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the entries
  // already read are kept. The error is recorded just after.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entrees.push_back(*it);
    if (ec) break;
  }
  if (ec) p.erreurs.push_back(texte_erreur(dossier, ec));
  std::ranges::sort(entrees, {}, [](const fs::directory_entry& e) { return e.path().filename().native(); });
  for (const auto& e : entrees) {
    // The link itself is examined, not its target. Links are therefore neither files nor folders
    // here, and the walk cannot leave the project or loop through one.
    const auto s = e.symlink_status(ec);
    if (ec) {
      p.erreurs.push_back(texte_erreur(e.path(), ec));
      continue;
    }
    if (fs::is_directory(s)) {
      parcourir(base, e.path(), profondeur + 1, p);
    } else if (fs::is_regular_file(s)) {
      // Depth counts from the root: 1 for a file directly in it, 2 for one in a sub-folder. A root
      // that is itself a file gets 0.
      p.fichiers.push_back({base, e.path(), profondeur + 1});
    }
  }
}

// The folders between the base and the file, in order.
std::vector<std::string> dossiers_entre(const FichierTrouve& f) {
  // For base "/a/P" and file "/a/P/Samples/Drums/x.wav" this gives "Samples" then "Drums". A file
  // directly in the base yields ".", which is dropped, so the list is empty.
  std::vector<std::string> noms;
  for (const auto& c : f.chemin.parent_path().lexically_relative(f.base))
    if (c != "." && !c.empty()) noms.push_back(c.string());
  return noms;
}

// Fractions of a second are dropped and dates before 1970 become 0, so the conversion to unsigned
// cannot wrap.
std::uint64_t secondes(const struct stat& s) {
  return s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
}

// A file's state and whether it is a placeholder, read together. Blocking.
struct Lu {
  EtatFichier etat;
  // Read only for a file that is to be sent. For the others it stays false.
  bool sans_donnees = false;
};

// What a guard decided: nothing (the file goes on), or the project's end.
using Garde = std::optional<IssueProjet>;

asio::awaitable<void> ecrire_config_attendu(Appli& app, const Config& config) {
  // The configuration is captured by reference, which holds because the coroutine waits for the
  // write before it ends.
  co_await app.bloquant([&app, &config] { ecrire_config(app, config); });
}

// Free space for one more file of `taille` bytes, handing back what can go
// back to the cloud first; ends the pass when there is still too little.
asio::awaitable<Garde> garder_la_place(Appli& app, std::uint64_t taille, const miroir::Acces& acces,
                                       const Config& config, OutilsProjet& outils) {
  const auto libre = [&app]() -> asio::awaitable<std::uint64_t> {
    co_return co_await app.bloquant([&app] { return stockage::place_libre(app); });
  };
  // The file must fit and still leave the disk reserve untouched.
  const std::uint64_t besoin = taille + RESERVE_DISQUE;
  if (co_await libre() >= besoin) co_return std::nullopt;
  // The steps go from cheap to costly: hand back what is already sent, then release by age. Free
  // space is measured again after each, and the first sufficient reading lets the file go on.
  co_await outils.rendre(app, acces);
  std::uint64_t place = co_await libre();
  if (place >= besoin) co_return std::nullopt;
  // Below the threshold the shorter delay of 3 days is used, otherwise 7.
  const auto [fichiers, octets] =
      co_await outils.liberer(app, place < SEUIL_TROIS_JOURS ? JOURS_PLACE_BASSE : JOURS_PLACE);
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_RENDUS), fichiers, octets / MO));
  place = co_await libre();
  if (place >= besoin) co_return std::nullopt;
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_PAUSE), place / GO));
  // Saved before leaving, because this issue ends the pass and the counters gathered so far would
  // otherwise stay in memory.
  co_await ecrire_config_attendu(app, config);
  co_return IssueProjet{IssueProjet::Genre::erreur, std::string(PLACE_BASSE)};
}

// The volume, idleness, session and disk-space guards before one file is sent.
asio::awaitable<Garde> passer_les_gardes(Appli& app, const Lu& lu, miroir::Acces& acces, Config& config,
                                         OutilsProjet& outils) {
  // The file about to go is counted in advance, and reaching the ceiling exactly is enough to
  // stop.
  if (config.octets_montes + lu.etat.taille >= PLAFOND_MENSUEL) {
    // Written to disk as well, so later passes stay off until the setting is turned on again. The
    // result is a stop, not an error.
    config.actif = false;
    co_await ecrire_config_attendu(app, config);
    journal::ecrire(app, std::string(LIGNE_VOLUME));
    co_return IssueProjet{IssueProjet::Genre::arret};
  }

  const auto avant = app.horloge().instant();
  co_await attendre_repos(app, config.sans_attendre);
  // The wait may outlast the access, so a long one forces a renewal whatever the remaining time.
  const bool longue = app.horloge().instant() - avant > ATTENTE_LONGUE;
  // Both sides are signed, so an access already expired gives a negative remainder instead of a
  // huge one.
  const auto reste = static_cast<std::int64_t>(acces.expire) - static_cast<std::int64_t>(commun::maintenant(app));
  if (longue || reste < miroir::MARGE_ACCES) {
    auto neuf = co_await miroir::acces(app);
    if (!neuf) co_return IssueProjet{IssueProjet::Genre::erreur, neuf.error()};
    // Replaces the caller's access, so the folder creations and uploads that follow use the new
    // one.
    acces = std::move(*neuf);
  }

  // Only a placeholder needs room, since its contents are not on the disk yet.
  if (lu.sans_donnees) co_return co_await garder_la_place(app, lu.etat.taille, acces, config, outils);
  co_return std::nullopt;
}

}  // namespace

// Gives the roots to walk: the project folder with itself as base, then, if it is the set folder
// of an outer Live project, the outer folder's other entries. Those use the outer folder as base,
// so "Outer/Samples/x.wav" keeps "Samples" as its folder on the site.
std::vector<Racine> racines_du_projet(const fs::path& projet) {
  fs::path p = projet;
  // A path ending in a slash has an empty last part. Removing it lets the comparisons and the
  // parent below work on the real folder.
  if (!p.has_filename()) p = p.parent_path();
  std::vector<Racine> racines{{p, p}};
  const fs::path d = p.parent_path();
  if (d.empty() || d == p) return racines;
  const auto live = projets_live(d);
  if (!live || !commun::meme_chemin(*live, p)) return racines;

  std::error_code ec;
  fs::directory_iterator it(d, ec);
  // If the outer folder cannot be listed, the project's own folder is still returned.
  if (ec) return racines;
  std::vector<fs::path> autres;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path s = it->path();
    const std::string nom = s.filename().string();
    // Hidden entries are left out, and so is the project itself, which is already the first root
    // and would otherwise be walked twice.
    if (nom.starts_with('.') || commun::meme_chemin(s, p)) continue;
    autres.push_back(s);
  }
  std::ranges::sort(autres);
  for (auto& s : autres) racines.push_back({d, std::move(s)});
  return racines;
}

Parcours parcourir_projet(const std::vector<Racine>& racines) {
  Parcours p;
  for (const auto& r : racines) {
    std::error_code ec;
    const auto s = fs::symlink_status(r.racine, ec);
    if (ec) {
      p.erreurs.push_back(texte_erreur(r.racine, ec));
    } else if (fs::is_regular_file(s)) {
      p.fichiers.push_back({r.base, r.racine, 0});
    } else if (fs::is_directory(s)) {
      parcourir(r.base, r.racine, 0, p);
    }
  }
  // Puts inner sessions last without disturbing the order inside either group. traiter_projet
  // depends on this: the first one it meets marks the point where everything else must already be
  // sent.
  std::ranges::stable_partition(p.fichiers, [](const FichierTrouve& f) { return !session_interne(f); });
  return p;
}

bool session_interne(const FichierTrouve& f) {
  const fs::path relatif = f.chemin.lexically_relative(f.base);
  // A session directly in its base has a single path part and is not an inner one: "Demo.als"
  // gives false, "Sons/Idee.als" goes on to the extension test.
  if (std::distance(relatif.begin(), relatif.end()) < 2) return false;
  const auto ext = commun::extension_brute(f.chemin);
  return ext && logiciels::est_extension_de_session(*ext);
}

// Decides from the name, size and date alone, without reading the contents. A file counts as sent
// when the index or the registry holds the same size and the same second, so a change of either
// makes it go up again.
EtatFichier etat_fichier(const fs::path& chemin, const registre::Registre& registre,
                         const miroir::IndexDesFaits& faits) {
  using Genre = EtatFichier::Genre;
  if (commun::nom_ignore(chemin.filename().string())) return {};
  struct stat s{};
  // Links, folders, empty files and files that cannot be examined get the default state, like
  // ignored names.
  if (::lstat(chemin.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_size <= 0) return {};
  EtatFichier e{Genre::a_monter, static_cast<std::uint64_t>(s.st_size), secondes(s)};
  const std::string cle = registre::cle_du_chemin(chemin);
  const auto connu = [&e](std::uint64_t taille, std::uint64_t modifie) {
    return taille == e.taille && modifie == e.modifie;
  };
  // An index entry with other values does not settle the matter: the registry is still consulted.
  if (auto it = faits.find(cle); it != faits.end() && connu(it->second.first, it->second.second)) {
    e.genre = Genre::deja_monte;
  } else if (auto f = registre.fichiers.find(cle); f != registre.fichiers.end() && connu(f->second.taille, f->second.modifie)) {
    e.genre = Genre::deja_monte;
  }
  return e;
}

// Gathers the operations that touch the disk and the cloud in one replaceable object, so a caller
// can substitute one and keep the others.
OutilsProjet outils_reels() {
  OutilsProjet o;
  o.rendre = miroir::rendre_deja_montes;
  o.liberer = [](Appli& app, std::uint64_t jours) { return miroir::liberer_place(app, jours, false); };
  o.parcourir = [](const fs::path& dossier) { return parcourir_projet(racines_du_projet(dossier)); };
  return o;
}

// Handles one project from walk to report line. Errors on a folder or a file are counted and the
// work goes on, while a guard's decision ends it at once. The referenced arguments must outlive
// the coroutine, and access, configuration and artist are updated in place.
asio::awaitable<IssueProjet> traiter_projet(Appli& app, fs::path dossier, std::string projet, Artiste& artiste,
                                            miroir::Acces& acces, Config& config, const Connus& connus,
                                            OutilsProjet outils) {
  using Genre = EtatFichier::Genre;
  // A project with automatic import off is noted on the artist but neither counted nor given a
  // line.
  if (!reglages::import_auto(app, projet)) {
    artiste.import_auto_coupe = true;
    co_return IssueProjet{};
  }
  artiste.projets += 1;
  etat_montee::Ligne ligne = etat_montee::nouvelle_ligne(dossier.string(), projet);

  if (config.depuis) {
    // Done before the walk, so that sounds just copied into the project are found and sent with
    // it.
    const SonsCopies sons = co_await app.bloquant([&app, &dossier] { return copier_sons_externes(app, dossier); });
    if (sons.copies != 0 || sons.au_nuage != 0)
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_SONS_COPIES), dossier.string(), sons.copies, sons.au_nuage));
  }

  // Site folders by their full list of names, for this project and this call, so a folder shared
  // by many files is created once.
  std::map<std::vector<std::string>, std::string> dossiers_du_site;
  const Parcours parcours = co_await app.bloquant([&] { return outils.parcourir(dossier); });
  for (const auto& erreur : parcours.erreurs) {
    config.erreurs += 1;
    // A failure here keeps the line from becoming "fini", even if all the files that were found go
    // up.
    ligne.echecs += 1;
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ILLISIBLE), artiste.nom, erreur));
  }

  // Static, so the reference below stays valid across the suspensions when there is no registry.
  static const registre::Registre VIDE{};
  const registre::Registre& reg = connus.registre ? *connus.registre : VIDE;
  const std::string nom_du_projet = dossier.has_filename() ? dossier.filename().string()
                                                           : dossier.parent_path().filename().string();
  std::vector<FichierAMonter> lot;
  bool frontiere = false;
  for (const auto& f : parcours.fichiers) {
    if (!frontiere && session_interne(f)) {
      // Everything else of the project is on the site before a set that may name it.
      frontiere = true;
      co_await outils.monter(projet, app, lot, config, acces, ligne);
    }
    const Lu lu = co_await app.bloquant([&] {
      Lu r{etat_fichier(f.chemin, reg, connus.faits), false};
      if (r.etat.genre == Genre::a_monter) r.sans_donnees = app.nuage().sans_donnees(f.chemin);
      return r;
    });
    if (lu.etat.genre == Genre::a_part) continue;
    // Counted after the files left aside are skipped. Otherwise they would keep the project from
    // ever being finished.
    ligne.fichiers += 1;
    ligne.octets += lu.etat.taille;
    if (lu.etat.genre == Genre::deja_monte) {
      ligne.montes += 1;
      ligne.octets_montes += lu.etat.taille;
      continue;
    }

    if (auto fin = co_await passer_les_gardes(app, lu, acces, config, outils)) co_return std::move(*fin);

    const std::vector<std::string> noms = dossiers_entre(f);
    std::optional<std::string> parent;
    std::optional<std::string> refus;
    // Goes down one level at a time, since a folder needs its parent's id. For "Samples/Drums",
    // "Samples" is looked up or created without a parent, then "Drums" under the id obtained.
    for (std::size_t n = 1; n <= noms.size() && !refus; ++n) {
      std::vector<std::string> cle(noms.begin(), noms.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto it = dossiers_du_site.find(cle); it != dossiers_du_site.end()) {
        parent = it->second;
        continue;
      }
      auto id = co_await miroir::creer_dossier_fichiers(app, acces, projet, cle.back(), parent);
      if (!id) {
        refus = id.error();
        break;
      }
      // The id is copied into the map first and moved into the parent only afterwards. The other
      // order would store an emptied text.
      dossiers_du_site.emplace(std::move(cle), *id);
      parent = std::move(*id);
    }
    if (refus) {
      config.erreurs += 1;
      ligne.echecs += 1;
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_DOSSIER_REFUSE), f.chemin.string(),
                                       fmt::join(noms, "/"), *refus));
      // The file is given up for this pass. The refused folder is not remembered, so the next file
      // below it asks again.
      continue;
    }

    FichierAMonter e;
    e.fichier = {.chemin = f.chemin.string(),
                 .place = artiste.nom,
                 .nom_du_projet = nom_du_projet,
                 .sous_dossiers = noms,
                 .nom = f.chemin.filename().string(),
                 .nature = std::string(depot::nature(f.chemin.lexically_relative(f.base))),
                 .taille = lu.etat.taille,
                 .modifie = lu.etat.modifie,
                 .sans_donnees = lu.sans_donnees};
    e.projet = projet;
    e.dossier_du_site = parent;
    // A file the registry already knows goes up with its id on the site, which happens when its
    // size or date has changed.
    if (auto it = reg.fichiers.find(registre::cle_du_chemin(f.chemin)); it != reg.fichiers.end())
      e.fichier_du_site = it->second.fichier;
    lot.push_back(std::move(e));
    // One file at a time when not waiting for idleness, otherwise a full batch.
    if (lot.size() >= (config.sans_attendre ? 1 : TAILLE_LOT)) co_await outils.monter(projet, app, lot, config, acces, ligne);
  }
  // Sends the last, partly filled batch. It must come before the test below, which reads the
  // counts on the line passed to it.
  co_await outils.monter(projet, app, lot, config, acces, ligne);

  // A project with no file to count satisfies this too, provided nothing failed.
  if (ligne.montes >= ligne.fichiers && ligne.echecs == 0) ligne.etat = "fini";
  artiste.lignes.push_back(std::move(ligne));
  co_return IssueProjet{};
}

}  // namespace vrix::studio
