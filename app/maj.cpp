// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/maj.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/processus.hpp"
#include "pont/pont.hpp"
#include "reglages_construction.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"

namespace vrix::maj {

namespace {

using namespace std::chrono_literals;

// Both periods are measured against the same date, so a check started by the focus also puts off
// the background one.
constexpr auto PERIODE_FOND = 900s;
constexpr auto PERIODE_FOCUS = 300s;
// From this idle time on, an open live session or a focused main window no longer holds up the
// install.
constexpr auto INACTIF = 600s;
constexpr auto ATTENTE_ENVOIS = 5s;
constexpr auto SOMMEIL_CALME = 30s;

// Decides an automatic check under the lock: none yet, the clock went back,
// or `periode` or more (whole seconds) since the last start.
bool decider(Appli& app, std::chrono::seconds periode) {
  // The date is tested and moved under one lock: when the background task and the focus handler
  // ask at the same moment, the second finds a fresh date and gets false.
  std::lock_guard l(DERNIERE_VERIFICATION.verrou);
  const auto maintenant = app.horloge().maintenant();
  auto& derniere = DERNIERE_VERIFICATION.date;
  // The cast drops fractions, so 299.9 s counts as 299 and isn't due yet for a period of 300 s. A
  // clock set back makes the check due at once, instead of blocking it until the old date comes
  // round again.
  const bool due = !derniere || maintenant < *derniere ||
                   std::chrono::duration_cast<std::chrono::seconds>(maintenant - *derniere) >= periode;
  // Stamped before the check runs and whatever becomes of it: one that fails, or is dropped
  // because another is running, isn't tried again until the period has passed.
  if (due) derniere = maintenant;
  return due;
}

// Clears the check flag on every way out, exceptions too.
struct FinVerification {
  ~FinVerification() { VERIFICATION_EN_COURS = false; }
};

// An unset hook reads as no program. `installer` then returns an error, while the backup, the
// watchdog and the relaunch do nothing.
std::optional<fs::path> programme() { return programme_courant ? programme_courant() : std::nullopt; }

// Events are mere notices: without a desktop, or when sending throws, the check carries on, and
// the version stays readable in the shared state.
void emettre(Appli& app, std::string_view nom, const nlohmann::json& charge) {
  if (!app.a_un_bureau()) return;
  try {
    app.bureau().emettre(std::string(nom), charge.dump());
  } catch (const std::exception&) {
  }
}

// A message dialog on this (blocking) thread: true when accepted; a
// failure counts as a refusal. No co_await sits in a try block: g++ 12
// mishandles the frame there.
bool demander(Appli& app, const plateforme::OptionsMessage& o) {
  try {
    auto r = app.bureau().demander(o);
    return r && *r;
  } catch (const std::exception&) {
    return false;
  }
}

void poser_ligne(std::string texte) { LIGNE_ETAT.poser(std::move(texte)); }

// Installs `octets` in place of the running bundle (blocking).
Resultat<void> installer(const std::string& octets) {
  auto p = programme();
  if (!p) return Erreur("programme introuvable");
  return installer_paquet(octets, *p);
}

void relancer_programme() {
  if (auto p = programme(); p && relancer) relancer(*p);
}

// `octets` is only referred to during the wait, so the caller must keep it alive until this
// returns; `installer_interactif` holds it in its own frame.
asio::awaitable<Resultat<void>> installer_sur_pool(Appli& app, const std::string& octets) {
  co_return co_await app.bloquant([&octets] { return installer(octets); });
}

// The end of an interactive install that failed.
asio::awaitable<void> echec_interactif(Appli& app, const std::string& erreur) {
  // The line and the waiting flag are cleared before the dialog, which lasts until the user closes
  // it; otherwise both would go on announcing an install.
  LIGNE_ETAT.poser(std::nullopt);
  journal::ecrire(app, fmt::format("mise à jour REFUSÉE : {}", erreur));
  INSTALLATION_EN_ATTENTE = false;
  co_await informer(app, "La mise à jour n'a pas pu s'installer", "Rien n'a été remplacé. VRIX la proposera de nouveau.");
}

// The install accepted from the proposal dialog, inside the check.
asio::awaitable<void> installer_interactif(Appli& app, Majeur& majeur, const MiseAJour& u) {
  const std::string v = u.version;
  poser_ligne(fmt::format("Mise à jour {} : elle attend la fin des envois", v));
  co_await attendre_calme(app);
  journal::ecrire(app, fmt::format("mise à jour : téléchargement de {}", v));
  // Named, not a temporary in the co_await: g++ 12 destroys those twice
  // (lambdas given there capture by reference only).
  Progression progression = [v](std::uint64_t recus, std::optional<std::uint64_t> total) {
    // An unknown or zero total gives no percentage and so no division by zero. 512 bytes of 2048
    // give 512 * 100 / 2048 = 25; receiving more than announced stays at 100.
    if (total && *total != 0) {
      poser_ligne(fmt::format("Mise à jour {} : téléchargement {} %", v, std::min<std::uint64_t>(recus * 100 / *total, 100)));
    } else {
      poser_ligne(fmt::format("Mise à jour {} : téléchargement en cours", v));
    }
  };
  auto octets = co_await majeur.telecharger(u, progression);
  if (!octets) {
    co_await echec_interactif(app, octets.error());
    co_return;
  }
  // Uploads may have begun during the download, so calm is awaited a second time, right before the
  // bundle is replaced.
  poser_ligne(fmt::format("Mise à jour {} : elle attend la fin des envois", v));
  co_await attendre_calme(app);
  poser_ligne(fmt::format("Mise à jour {} : installation, VRIX se relance", v));
  // The backup copies the bundle in place, so it has to be finished before `installer_sur_pool`
  // overwrites that bundle.
  co_await app.bloquant([&app] {
    garder_precedente(app);
    registre::vider(app);
  });
  auto installe = co_await installer_sur_pool(app, *octets);
  if (!installe) {
    co_await echec_interactif(app, installe.error());
    co_return;
  }
  journal::ecrire(app, "mise à jour installée, relance");
  // The watchdog starts before the relaunch, because this process may not get to run anything
  // after it.
  surveiller_relance(app, v);
  relancer_programme();
}

}  // namespace

std::function<void(const std::vector<std::string>& arguments)> demarrer_surveillance =
    [](const std::vector<std::string>& arguments) { (void)plateforme::demarrer_detache("/bin/sh", arguments); };

std::optional<std::string> version_ecartee(Appli& app) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return std::nullopt;
  auto texte = fichiers::lire_tout(*dossier / FICHIER_ECARTEE);
  if (!texte) return std::nullopt;
  // Trimmed because `verifier` compares for exact equality: "1.4.0" with a line break after it
  // would never match "1.4.0". The view points into the local text, hence the copy returned below.
  // No folder, no readable file and a blank file all mean that nothing is set aside.
  const std::string_view rogne = texte::rogner(*texte);
  if (rogne.empty()) return std::nullopt;
  return std::string(rogne);
}

asio::awaitable<void> tache_fond(Appli& app) {
  // A single look per call; repeating it is up to the caller.
  if (decider(app, PERIODE_FOND)) co_await verifier(app, false);
}

asio::awaitable<void> verifier_une_fois(Appli& app) { co_await verifier(app, false); }

asio::awaitable<void> verifier_au_menu(Appli& app) {
  main::poser_entrees_maj(app, TEXTE_MENU_EN_COURS, false);
  // When another check is already running this returns at once, and the items get their usual text
  // back without a dialog.
  co_await verifier(app, true);
  main::poser_entrees_maj(app, TEXTE_MENU, true);
}

void chercher_depuis_le_menu(Appli& app) { app.lancer("maj::verifier_au_menu", verifier_au_menu(app)); }

asio::awaitable<void> informer(Appli& app, std::string titre, std::string texte) {
  if (!app.a_un_bureau()) co_return;
  // This coroutine owns the options until the blocking call is over; the lambda merely refers to
  // them.
  auto o = std::make_shared<plateforme::OptionsMessage>();
  o->titre = std::move(titre);
  o->texte = std::move(texte);
  o->genre = plateforme::GenreMessage::Information;
  (void)co_await app.bloquant([&app, &o] { return demander(app, *o); });
}

// The manual way answers with dialogs and, once accepted, downloads and installs within this call.
// The automatic way shows no dialog: it downloads, puts the bytes in `PRETE` and leaves the
// install to a quiet moment or a click in the page.
asio::awaitable<void> verifier(Appli& app, bool manuel) {
  if (VERIFICATION_EN_COURS.exchange(true)) co_return;
  // Created after the `exchange`, so a caller turned away above doesn't clear the flag of the
  // check that is still running.
  FinVerification fin;

  auto majeur = Majeur::construire(app);
  // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
  Resultat<std::optional<MiseAJour>> issue = Erreur(majeur ? std::string() : majeur.error());
  // `issue` starts as an error and stays one when `Majeur` could not be built. From here on it has
  // three states: an error, a success without an update, or a success with one.
  if (majeur) issue = co_await majeur->chercher();
  if (issue && *issue) {
    auto ecartee = co_await app.bloquant([&app] { return version_ecartee(app); });
    // A version set aside is treated as no update, for the menu too. With "1.5.0" set aside,
    // finding 1.5.0 reports that VRIX is up to date, while 1.5.1 goes through.
    if (ecartee == (*issue)->version) *issue = std::nullopt;
  }

  if (!issue) {
    journal::ecrire(app, fmt::format("mise à jour : rien trouvé ({})", issue.error()));
  } else if (!*issue) {
    journal::ecrire(app, "mise à jour : déjà à jour");
  } else {
    journal::ecrire(app, fmt::format("mise à jour disponible : {}", (*issue)->version));
  }

  if (manuel) {
    if (!issue) {
      co_await informer(app, "Impossible de vérifier les mises à jour",
                        "VRIX n'a pas pu joindre le serveur. Réessaie plus tard.");
      co_return;
    }
    if (!*issue) {
      co_await informer(app, "VRIX est à jour", fmt::format("Tu as la dernière version, la {}.", construction::version));
      co_return;
    }
    const MiseAJour u = **issue;
    // Recorded and announced before the question, so both stand whatever the answer is.
    app.etat<Maj>().avec([&](Maj& m) { m.version = u.version; });
    emettre(app, EVENEMENT_PRETE, u.version);
    bool accepte = false;
    // Without a desktop nobody can agree, so `accepte` stays false and nothing is installed.
    if (app.a_un_bureau()) {
      auto o = std::make_shared<plateforme::OptionsMessage>();
      o->titre = fmt::format("VRIX {} est disponible", u.version);
      o->texte = fmt::format("Tu as la {}. L'installation prend quelques secondes, puis VRIX se relance tout seul.",
                             construction::version) +
                 "\n\nSi des envois sont en cours, VRIX attend qu'ils soient finis.";
      o->genre = plateforme::GenreMessage::Information;
      o->accepter = "Installer et relancer";
      o->annuler = "Plus tard";
      accepte = co_await app.bloquant([&app, &o] { return demander(app, *o); });
    }
    if (!accepte) {
      journal::ecrire(app, fmt::format("mise à jour {} : « Plus tard »", u.version));
      co_return;
    }
    co_await installer_interactif(app, *majeur, u);
    co_return;
  }

  if (!issue || !*issue) co_return;
  const MiseAJour u = **issue;
  // This version is already in the slot; going on would download it again and start another
  // quiet-moment thread for it.
  if (version_prete() == u.version) co_return;
  app.etat<Maj>().avec([&](Maj& m) { m.version = u.version; });
  journal::ecrire(app, fmt::format("mise à jour : téléchargement de {} en fond", u.version));
  auto octets = co_await majeur->telecharger(u);
  if (!octets) {
    journal::ecrire(app, fmt::format("mise à jour REFUSÉE au téléchargement : {}", octets.error()));
    co_return;
  }
  // Filled before the event and the thread: the page's install route answers 404 while no version
  // is ready, and `moment_calme` ends at once.
  PRETE.poser(Pret{u, std::move(*octets)});
  journal::ecrire(app, fmt::format("mise à jour {} prête : posée au premier moment calme", u.version));
  emettre(app, EVENEMENT_MAJ, nlohmann::json{{"version", u.version}, {"prete", true}});
  app.lancer_fil("maj::moment_calme", [&app] { moment_calme(app); });
}

bool envois_en_cours(Appli& app) {
  auto* file = app.essayer_etat<envois::File>();
  if (file == nullptr) return false;
  return file->avec([](const envois::File& f) {
    for (const auto& t : f.taches) {
      // Only waiting and running tasks hold up an install; a task in another state doesn't, and
      // neither does a queue that was never registered.
      if (t.etat == envois::EtatTache::attente || t.etat == envois::EtatTache::encours) return true;
    }
    return false;
  });
}

asio::awaitable<void> attendre_calme(Appli& app) {
  // Raised before the first look and still up on return, so that it covers the install that
  // follows; lowering it is up to the callers.
  INSTALLATION_EN_ATTENTE = true;
  // Keeps the journal to one line per wait, instead of one every 5 s.
  bool dit = false;
  while (envois_en_cours(app) || depot::TRANSFERTS_EN_COURS.load() != 0) {
    if (!dit) {
      journal::ecrire(app, "mise à jour : des envois ou un rendu sont en cours, on attend qu'ils finissent");
      dit = true;
    }
    co_await app.horloge().attendre(ATTENTE_ENVOIS);
  }
}

void installer_et_relancer(Appli& app, std::string_view raison) {
  // Takes the update out of the slot, so when a click and a quiet moment coincide, one installs
  // and the other finds nothing. After a failed install the version has to be downloaded again by
  // a later check.
  auto pret = PRETE.prendre();
  if (!pret) return;
  const std::string v = pret->mise_a_jour.version;
  garder_precedente(app);
  registre::vider(app);
  auto installe = installer(pret->octets);
  if (!installe) {
    journal::ecrire(app, fmt::format("mise à jour REFUSÉE : {}", installe.error()));
    INSTALLATION_EN_ATTENTE = false;
    return;
  }
  // Has to be on disk before the relaunch. Only this path writes it, not the install accepted in
  // the dialog, and a failed write doesn't stop the relaunch.
  if (auto dossier = app.dossier_donnees()) {
    (void)fichiers::ecrire_atomique(*dossier / "relance-discrete", v);
  }
  noter_installee(app, v, raison);
  surveiller_relance(app, v);
  relancer_programme();
}

asio::awaitable<void> installer_au_clic(Appli& app) {
  co_await attendre_calme(app);
  co_await app.bloquant([&app] { installer_et_relancer(app, "clic"); });
  // Reached when the process is still alive afterwards, for instance because the slot was empty or
  // the install failed; the flag must not stay up then.
  INSTALLATION_EN_ATTENTE = false;
}

void moment_calme(Appli& app) {
  // The destructor lowers the count on every way out of the function, exceptions included.
  struct Compte {
    Compte() { ++MOMENTS_CALMES; }
    ~Compte() { --MOMENTS_CALMES; }
  } compte;
  // Also ends the thread when the update was taken elsewhere, for example by a click during the
  // sleep.
  while (version_prete()) {
    const bool live = live::session_ouverte(app).genre != live::EtatLive::Genre::Absent;
    bool devant = false;
    if (app.a_un_bureau()) {
      try {
        if (auto f = app.bureau().fenetre(main::LIBELLE_PRINCIPALE)) devant = f->visible() && f->a_le_focus();
      } catch (const std::exception&) {
        devant = false;
      }
    }
    // No idle time from the system: the user counts as active.
    const auto inactif = app.a_un_bureau() ? app.bureau().inactivite().value_or(0s) : 0s;
    bool calme;
    // Queued uploads hold the install back whatever the idle time. With a live session or the
    // window in front, 599 s of idleness still waits, while 600 s moves on to the test for
    // transfers. With neither of them, no idle time is required.
    if (envois_en_cours(app)) {
      calme = false;
    } else if (inactif < INACTIF && (live || devant)) {
      calme = false;
    } else {
      calme = depot::TRANSFERTS_EN_COURS.load() == 0;
    }
    if (calme) {
      installer_et_relancer(app, "moment calme");
      return;
    }
    // This sleep blocks, so the function needs a thread of its own and must not run on the
    // executor.
    app.horloge().dormir(SOMMEIL_CALME);
  }
}

void garder_precedente(Appli& app) {
  auto dossier = app.dossier_donnees();
  auto p = programme();
  if (!dossier || !p) return;
  auto paquet = fichiers::racine_paquet_de(*p);
  if (!paquet) return;
  const fs::path destination = *dossier / PRECEDENTE;
  std::error_code ec;
  // The old copy has to go first: given an existing folder as destination, `cp` would put the
  // bundle inside it instead of replacing it.
  fs::remove_all(destination, ec);
  fs::create_directories(*dossier, ec);
  // `-a` keeps the links and permissions of the bundle, and `--` stops a path that begins with a
  // dash from being read as an option. A failed copy is only noted in the journal; the install
  // goes on.
  auto copie = plateforme::executer("/bin/cp", {"-a", "--", paquet->string(), destination.string()});
  const bool fait = copie && copie->reussie();
  journal::ecrire(app, fmt::format("mise à jour : version en place gardée pour un retour arrière ({})",
                                   fait ? "fait" : "échec"));
}

void surveiller_relance(Appli& app, const std::string& version) {
  auto p = programme();
  if (!p) return;
  auto paquet = fichiers::racine_paquet_de(*p);
  if (!paquet) return;
  std::error_code ec;
  fs::path canonique = fs::weakly_canonical(*paquet, ec);
  if (ec) canonique = *paquet;
  auto dossier = app.dossier_donnees();
  if (demarrer_surveillance) {
    // After `sh -c` and its script, the arguments become $0, $1 and $2: bundle, data folder and
    // version. An empty string keeps the folder's place when there is none, so the version doesn't
    // shift.
    demarrer_surveillance({"-c", plateforme::script_surveillance(), canonique.string(),
                           dossier ? dossier->string() : std::string(), version});
  }
}

void noter_installee(Appli& app, const std::string& version, std::string_view raison) {
  journal::ecrire(app, fmt::format("mise à jour {} installée ({}), relance", version, raison));
}

std::string message_echec(Appli& app, const std::string& texte) {
  // The detail goes to the journal alone; the returned sentence is the same for every failure.
  journal::ecrire(app, fmt::format("mise à jour : rien trouvé ({})", texte));
  return "VRIX n'a pas pu joindre le serveur des mises à jour. Réessaie plus tard.";
}

void installer_routes(Appli& app) {
  pont::installer(app, pont::Route::Maj, [](Appli& a, const pont::Demande&) -> asio::awaitable<plateforme::ReponseSchema> {
    // Read once, so that the test and the value sent agree even if the slot is emptied in between.
    const auto v = version_prete();
    co_return pont::reponse_json(
        a, 200, nlohmann::json{{"version", construction::version}, {"prete", v ? nlohmann::json(*v) : nlohmann::json(nullptr)}});
  });
  pont::installer(app, pont::Route::MajInstaller,
                  [](Appli& a, const pont::Demande&) -> asio::awaitable<plateforme::ReponseSchema> {
                    const auto v = version_prete();
                    if (!v) co_return pont::reponse_erreur(a, 404, "Aucune version prête.");
                    // Started without waiting: the install may have to sit out the uploads and
                    // ends in a relaunch, so the 202 is returned on its own.
                    a.lancer("maj::installer_au_clic", installer_au_clic(a));
                    co_return pont::reponse_json(a, 202, nlohmann::json{{"installe", *v}});
                  });
}

}  // namespace vrix::maj

namespace vrix::main {

void poser_entrees_maj(Appli& app, std::string_view texte, bool actif) {
  auto* etat = app.essayer_etat<EntreesMaj>();
  if (etat == nullptr) return;
  // Works on a copy, so the menus aren't called from within an access to the shared list.
  const auto entrees = etat->copie().entrees;
  for (const auto& e : entrees) {
    if (!e.menu) continue;
    // One `try` per item: a menu that fails doesn't keep the next ones from being updated.
    try {
      (void)e.menu->poser_texte(e.id, std::string(texte));
      (void)e.menu->poser_actif(e.id, actif);
    } catch (const std::exception&) {
    }
  }
}

void sur_focus(Appli& app, const plateforme::EvenementFenetre& e) {
  using plateforme::TypeEvenementFenetre;
  if (e.type != TypeEvenementFenetre::FocusGagne && e.type != TypeEvenementFenetre::FocusPerdu) return;
  const bool gagne = e.type == TypeEvenementFenetre::FocusGagne;
  FOCUS_PRINCIPALE = gagne;
  // `gagne` is tested first because `decider` moves the shared date when it agrees, and losing the
  // focus must not use that up. After a check at 12:00:00, a gain at 12:04:59 starts nothing and
  // one at 12:05:00 does.
  if (gagne && maj::decider(app, maj::PERIODE_FOCUS)) app.lancer("maj::verifier_une_fois", maj::verifier_une_fois(app));
}

}  // namespace vrix::main
