// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "logiciels/preparer_ouverture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "dossiers/integration.hpp"
#include "miroir/descente.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/nuage.hpp"
#include "plateforme/ouvreur.hpp"
#include "service/ableton.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/programmes.hpp"
#include "service/registre.hpp"
#include "service/sessions.hpp"

namespace vrix::ouvrir {

namespace {

// The number is filled with the byte total divided by 1e9, so it shows decimal gigabytes:
// 3,400,000,000 bytes give "3.4 Go".
constexpr std::string_view TROP_LOURD_ICLOUD =
    "Ce projet pèse {:.1f} Go dans iCloud, et il resterait moins de 15 Go libres. Libère de la place, puis réessaie.";
constexpr std::string_view LIBELLE = "L'ouverture";
constexpr std::string_view MAC_SANS_SESSION = "Le Mac n'a pas pu ouvrir la session.";
constexpr std::string_view MAC_SANS_SESSION_DANS = "Le Mac n'a pas pu ouvrir la session dans {}.";

// Taken without following a link: a dangling link still holds the name.
bool existe(const fs::path& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

// Unlike existe, this follows links, so a dangling link gives nullopt here while its name still
// counts as taken there. A time before 1970 is clamped to 0: cast as it stands, -1 second would
// wrap to 18446744073709551615 and look like the newest file.
std::optional<descente::TailleEtDate> taille_et_date(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  return descente::TailleEtDate{static_cast<std::uint64_t>(s.st_size),
                                s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec)};
}

// A path that cannot be examined counts for 0 bytes, so it adds nothing to a total instead of
// stopping the opening.
std::uint64_t taille_de(const fs::path& chemin) {
  struct stat s {};
  return ::stat(chemin.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
}

std::uint64_t somme(const std::vector<Coquille>& coquilles) {
  std::uint64_t total = 0;
  for (const auto& c : coquilles) total += c.taille;
  return total;
}

// Every placeholder of the folder, links not followed, unreadable folders skipped.
std::vector<Coquille> coquilles_du_dossier(Appli& app, const fs::path& dossier) {
  std::vector<Coquille> coquilles;
  // The size comes from the stat handed over by the walk, so each placeholder is measured without
  // a second call.
  parcourir_sans_liens(dossier, [&](const fs::path& chemin, const struct stat& st) {
    if (app.nuage().sans_donnees(chemin)) coquilles.push_back({chemin, static_cast<std::uint64_t>(st.st_size)});
  });
  return coquilles;
}

// The set's references as written paths; none while it is a placeholder or unreadable.
std::vector<fs::path> references_du_set(Appli& app, const fs::path& set, const fs::path& dossier) {
  // Tested before the read, so that a set whose data are not local is not opened here. Callers
  // can't tell this empty list from a set without references, which is why preparer_ouverture
  // waits for the set before asking.
  if (app.nuage().sans_donnees(set)) return {};
  const auto texte = ableton::lire_texte_set(set);
  if (!texte) return {};
  // The base handed over is the set's own folder: for "/m/Chanson/Mix/a.als" it is
  // "/m/Chanson/Mix". The project folder serves only when the set's path is a bare file name.
  return ableton::chemins_references(*texte, set.has_parent_path() ? set.parent_path() : dossier);
}

// Step 1: the linked folder, else the library place checked, made, filled
// from another local copy and linked.
asio::awaitable<Resultat<fs::path>> dossier_du_projet(Appli& app, const std::string& projet) {
  const auto liens = co_await app.bloquant([&app] { return bibliotheque::lire_liens(app); });
  if (const auto lie = liens.find(projet); lie != liens.end()) {
    const fs::path dossier(lie->second);
    // A link is followed only while its target is still a directory. When the folder was moved or
    // deleted, control falls through to the library place below, which ends by writing a new link.
    // The error_code form answers false on failure rather than throwing.
    const bool present = co_await app.bloquant([&dossier] {
      std::error_code ec;
      return fs::is_directory(dossier, ec);
    });
    if (present) co_return dossier;
  }
  auto place = co_await bibliotheque::place_du_projet(app, projet);
  if (!place) co_return Erreur(std::move(place.error()));
  const auto reg = co_await registre::lire_attendu(app);
  // A value in refus means the place is refused, and its text becomes the user's message. The
  // check runs before the folder is created, so a refusal leaves nothing behind on disk.
  auto refus = co_await app.bloquant(
      [&] { return verifier_place(*place, projet, reg->projets, commun::dossier_vide(*place)); });
  if (refus) co_return Erreur(std::move(*refus));
  // The error_code is returned rather than the boolean of create_directories, which is also false
  // when the folder already exists. Only a real error stops the opening.
  const std::error_code cree = co_await app.bloquant([&place] {
    std::error_code ec;
    fs::create_directories(*place, ec);
    return ec;
  });
  if (cree) co_return Erreur(fichiers::message_disque(app, cree));
  // A failed copy is reported by an exception, turned here into an ordinary error. It returns
  // before the link below is written, so a half-filled folder is not linked to the project.
  try {
    co_await app.bloquant([&] {
      cloner_copie_locale(app, projet, *place);
      return true;
    });
  } catch (const std::exception& e) {
    co_return Erreur(std::string(e.what()));
  }
  // Linking comes last: at this point the place has been accepted, created and filled, and the
  // early returns above have left the links untouched.
  co_await app.bloquant([&] {
    registre::relier(app, *place, projet);
    return true;
  });
  co_return std::move(*place);
}

struct Plan {
  std::vector<FichierADescendre> fichiers;
  // Site file id to version, for the whole tree and not just the files to bring down. Each call to
  // descendre_du_site gets this same full map, whichever share of the files it handles.
  std::map<std::string, std::uint32_t> versions;
};

// Step 4: the download plan of the one project folder.
Plan planifier(const registre::Registre& reg, const std::string& projet, const fs::path& dossier,
               const std::vector<descente::FichierSite>& arbre, const std::string& date) {
  descente::ContextePlan contexte;
  for (const auto& [chemin, fiche] : reg.fichiers) {
    const fs::path c(chemin);
    // A file counts as present when the register knows its site id, its path lies under the
    // project folder and its name is still on disk. The disk is asked last, so entries of other
    // projects cost no system call.
    if (!fiche.fichier.empty() && commun::commence_par(c, dossier) && existe(c)) contexte.presents.insert(fiche.fichier);
  }
  // The lambda holds the register by reference, which is sound because the context is used and
  // dropped within this function. The path is turned into its register key first, since the map is
  // not indexed by raw paths.
  contexte.fiche_de = [&reg](const fs::path& c) -> std::optional<registre::Fiche> {
    const auto it = reg.fichiers.find(registre::cle_du_chemin(c));
    if (it == reg.fichiers.end()) return std::nullopt;
    return it->second;
  };
  contexte.etat_de = taille_et_date;
  contexte.horodatage = date;
  // The plan is made from the parent folder with a single project under it: for "/m/VRIX/Chanson"
  // the root passed is "/m/VRIX" and the project's folder name is "Chanson". The map `un` ties
  // that same folder to the project.
  const std::vector<descente::ProjetDescente> projets{{projet, dossier.filename().string(), std::nullopt}};
  const std::map<std::string, std::string> un{{registre::cle_du_chemin(dossier), projet}};
  auto plan = descente::planifier(dossier.parent_path(), projets, arbre, un, existe, contexte);

  Plan p;
  // Missing files come first, then those to replace, then those in conflict; all three kinds are
  // brought down. The loop goes over pointers so that the lists are emptied into p rather than
  // copied.
  for (auto* liste : {&plan.manquants, &plan.a_remplacer, &plan.en_conflit}) {
    std::ranges::move(*liste, std::back_inserter(p.fichiers));
  }
  for (const auto& f : arbre) p.versions[f.id] = static_cast<std::uint32_t>(f.version);
  return p;
}

}  // namespace

std::pair<std::vector<FichierADescendre>, std::vector<FichierADescendre>> separer_sessions(
    const fs::path& dossier, std::vector<FichierADescendre> fichiers) {
  std::vector<FichierADescendre> sessions;
  std::vector<FichierADescendre> autres;
  for (auto& f : fichiers) {
    // Two conditions come first: a known program's extension and a place under the project folder.
    // The second also makes the relative path below meaningful.
    bool session = logiciels::logiciel_du_fichier(f.chemin) != nullptr && commun::commence_par(f.chemin, dossier);
    if (session) {
      // Only the folders between the project and the file are tested, not the file's name. For
      // "Backup/Chanson [2024].als" the one component is "Backup", a side folder, so the file goes
      // with the others; "Mix/Chanson.rpp" stays a session.
      for (const auto& composante : f.chemin.lexically_relative(dossier).parent_path()) {
        if (logiciels::est_dossier_annexe(composante.string())) session = false;
      }
    }
    (session ? sessions : autres).push_back(std::move(f));
  }
  return {std::move(sessions), std::move(autres)};
}

// References and destinations must go through the same nom_comparable to meet in
// separer_sons_nommes. An empty result sends every remaining file to the background share.
std::set<std::string> noms_des_sons(Appli& app, const fs::path& set, const fs::path& dossier) {
  std::set<std::string> noms;
  for (const auto& r : references_du_set(app, set, dossier)) noms.insert(commun::nom_comparable(r.string()));
  return noms;
}

// The key is taken from the whole destination path, not the file name alone: with
// "/m/C/Samples/snare.wav" among the names, "/m/C/Autres/snare.wav" still goes to the rest.
std::pair<std::vector<FichierADescendre>, std::vector<FichierADescendre>> separer_sons_nommes(
    std::vector<FichierADescendre> fichiers, const std::set<std::string>& noms) {
  std::vector<FichierADescendre> nommes;
  std::vector<FichierADescendre> reste;
  for (auto& f : fichiers) {
    (noms.contains(commun::nom_comparable(f.chemin.string())) ? nommes : reste).push_back(std::move(f));
  }
  return {std::move(nommes), std::move(reste)};
}

std::vector<Coquille> sons_hors_dossier(Appli& app, const std::set<std::string>& references, const fs::path& dossier) {
  std::vector<Coquille> hors;
  for (const auto& texte : references) {
    const fs::path chemin(texte);
    // Placeholders inside the folder are left out because coquilles_du_dossier already finds them;
    // listing them here would make the caller wait for them twice.
    if (commun::commence_par(chemin, dossier) || !app.nuage().sans_donnees(chemin)) continue;
    hors.push_back({chemin, taille_de(chemin)});
  }
  return hors;
}

// The strings and containers are taken by value because this task goes on after preparer_ouverture
// has returned and its frame is gone. Only `app` is a reference, so it has to outlive the task.
asio::awaitable<void> finir_la_descente(Appli& app, std::string projet, std::vector<FichierADescendre> fichiers,
                                        std::map<std::string, std::uint32_t> versions) {
  // The project id also stands in for the progress id, as the final false turns progress events
  // off. Nobody awaits a result from this task, so the error ends in the journal.
  auto fait = co_await descendre_du_site(app, projet, projet, std::move(fichiers), std::move(versions), false);
  if (!fait) {
    journal::ecrire(app, fmt::format("ouvrir : le reste du projet {} n'a pas fini de descendre ({}), la descente le "
                                     "reprendra",
                                     projet, fait.error()));
  }
}

// Each stage ends the opening with its own message on failure. Downloads from the site come before
// the placeholder pass, because the choice of the latest session and of its sounds needs the files
// in place. Blocking work goes through app.bloquant, and its lambdas may capture locals by
// reference because the coroutine frame lives on while it is suspended.
asio::awaitable<Resultat<fs::path>> preparer_ouverture(Appli& app, std::string id, std::string projet,
                                                       bool mode_session) {
  auto trouve = co_await dossier_du_projet(app, projet);
  if (!trouve) co_return Erreur(std::move(trouve.error()));
  const fs::path dossier = std::move(*trouve);

  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  auto arbre = co_await descente::lire_projet_du_site(app, *acces, projet, std::nullopt);
  if (!arbre) co_return Erreur(std::move(arbre.error()));

  const auto reg = co_await registre::lire_attendu(app);
  const std::string date = descente::horodatage(app);
  Plan plan = co_await app.bloquant([&] { return planifier(*reg, projet, dossier, *arbre, date); });
  // Counted now because the list is moved out on the next line; the closing journal entry still
  // needs the number.
  const std::size_t n = plan.fichiers.size();

  std::vector<FichierADescendre> reste = std::move(plan.fichiers);
  if (mode_session) {
    auto [sessions, autres] = separer_sessions(dossier, std::move(reste));
    // Sessions are awaited alone first: derniere_session looks at the folder, so a newer session
    // from the site must be there before the choice is made.
    if (auto fait = co_await descendre_du_site(app, id, projet, std::move(sessions), plan.versions, true); !fait)
      co_return Erreur(std::move(fait.error()));
    const auto derniere = co_await app.bloquant([&dossier] { return logiciels::derniere_session(dossier); });
    if (derniere && derniere->logiciel->id == "ableton") {
      const auto noms = co_await app.bloquant([&] { return noms_des_sons(app, derniere->chemin, dossier); });
      auto [nommes, restants] = separer_sons_nommes(std::move(autres), noms);
      if (auto fait = co_await descendre_du_site(app, id, projet, std::move(nommes), plan.versions, true); !fait)
        co_return Erreur(std::move(fait.error()));
      // The versions are copied, not moved, since the call after this block still reads
      // plan.versions.
      app.lancer("ouverture-reste", finir_la_descente(app, projet, std::move(restants), plan.versions));
      // The list was moved from above, which leaves its content unspecified. Clearing it makes the
      // shared call below receive an empty list, while the remaining files belong to the
      // background task.
      reste.clear();
    } else {
      reste = std::move(autres);
    }
  }
  if (auto fait = co_await descendre_du_site(app, id, projet, std::move(reste), plan.versions, true); !fait)
    co_return Erreur(std::move(fait.error()));

  const auto coquilles = co_await app.bloquant([&] { return coquilles_du_dossier(app, dossier); });
  if (!coquilles.empty()) {
    const std::uint64_t total = somme(coquilles);
    const std::uint64_t libre = co_await app.bloquant([&app] { return stockage::place_libre(app); });
    // Checked before any placeholder is requested, so a refusal starts no cloud download. Free
    // space exactly equal to the total plus PLANCHER_DESCENTE is still accepted.
    if (libre < total + PLANCHER_DESCENTE)
      co_return Erreur(fmt::format(TROP_LOURD_ICLOUD, static_cast<double>(total) / 1e9));
    co_await app.bloquant([&] {
      // Every placeholder of the folder is requested, even those the opening won't wait for. The
      // result of a single request is ignored; attendre_icloud is what decides success below.
      for (const auto& c : coquilles) (void)stockage::agir_icloud(app, "telecharger", c.chemin);
      return true;
    });

    std::optional<commun::SessionTrouvee> derniere;
    if (mode_session) derniere = co_await app.bloquant([&dossier] { return logiciels::derniere_session(dossier); });
    if (derniere && derniere->logiciel->id == "ableton") {
      const fs::path set = derniere->chemin;
      // The set must be local before its references are read: references_du_set gives an empty
      // list for a placeholder, and the opening would then wait for no sound at all.
      std::vector<Coquille> le_set(1, Coquille{set, taille_de(set)});
      if (auto fait = co_await attendre_icloud(app, id, std::move(le_set)); !fait)
        co_return Erreur(std::move(fait.error()));
      auto [attendues, hors] = co_await app.bloquant([&] {
        std::set<std::string> references;
        // These are exact path strings, not comparison keys, because they are matched below
        // against the placeholders' paths and turned back into paths by sons_hors_dossier.
        for (const auto& r : references_du_set(app, set, dossier)) references.insert(r.string());
        auto dehors = sons_hors_dossier(app, references, dossier);
        // Sounds outside the project were not covered by the request above, so they are asked for
        // here, before being waited on with the others.
        for (const auto& c : dehors) (void)stockage::agir_icloud(app, "telecharger", c.chemin);
        std::vector<Coquille> nommees;
        for (const auto& c : coquilles)
          if (references.contains(c.chemin.string())) nommees.push_back(c);
        return std::pair{std::move(nommees), std::move(dehors)};
      });
      std::ranges::move(hors, std::back_inserter(attendues));
      journal::ecrire(app, fmt::format("ouvrir : session Live, {} son(s) nommé(s) à attendre sur {} coquille(s)",
                                       attendues.size(), coquilles.size()));
      // Only the sounds the set names hold up the opening. The folder's other placeholders have
      // been requested and may arrive after the return.
      if (auto fait = co_await attendre_icloud(app, id, std::move(attendues)); !fait)
        co_return Erreur(std::move(fait.error()));
    } else if (auto fait = co_await attendre_icloud(app, id, coquilles); !fait) {
      co_return Erreur(std::move(fait.error()));
    }
  }

  // The first count is the size of the whole plan, so in session mode it can include files the
  // background task is still bringing down.
  journal::ecrire(app, fmt::format("ouvrir : projet {} local ({} à descendre, {} coquille(s) téléchargée(s))", projet,
                                   n, coquilles.size()));
  co_return dossier;
}

// An application that cannot be read gets the general message, with the system's text kept for the
// journal. Other refusals name the application by its stem, so "Lien.desktop" is shown as "Lien",
// and log nothing here.
asio::awaitable<Resultat<void>> ouvrir_avec(Appli& app, fs::path application, fs::path session) {
  auto lance = co_await app.bloquant([&] { return app.ouvreur().ouvrir_avec(application, session); });
  if (lance) co_return Resultat<void>{};
  if (lance.error().illisible) {
    journal::ecrire(app, fmt::format("ouvrir : open -a : {}", lance.error().texte));
    co_return Erreur(std::string(MAC_SANS_SESSION));
  }
  co_return Erreur(fmt::format(MAC_SANS_SESSION_DANS, application.stem().string()));
}

}  // namespace vrix::ouvrir
