/*
 * Exercises start-up from the take-over of old data folders to the exit code, mostly over a
 * platform double instead of a real desktop. The tests built on Demarrage run the loop on a second
 * thread, so window work goes through executer_sur_principal and the exit code is read only after
 * the join. Time moves by hand on the manual clock: a test waits for a sleeper, then advances it.
 * Cases that need another process, for a signal or a changed user, run in a child whose exit
 * status is the verdict. Refused launches and second launches call demarrer in full with their own
 * Lancement.
 */
#include "app/demarrer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/fenetre_principale.hpp"
#include "app/maj.hpp"
#include "base/adresses.hpp"
#include "base/fichiers.hpp"
#include "envois/depots.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "import/veille.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "plateforme/instance_unique.hpp"
#include "pont/alertes.hpp"
#include "service/cle.hpp"
#include "service/commun.hpp"
#include "service/connexion.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/demarrage.hpp"
#include "tests/enfant.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using essai::Demarrage;
using plateforme::essai::BureauEssai;
using plateforme::essai::HorlogeManuelle;

// Works on places under the sandbox's home. The same Lieu resolved with the old and the new
// identifier gives the two ends of a move, so a test names the place once and asks for either
// side.
class Reprise : public essai::BacASable {
 protected:
  // The result of lieu is dereferenced unchecked: callers must pass a place that exists on this
  // system.
  fs::path place(plateforme::Lieu lieu, std::string_view id) { return *plateforme::lieu(lieu, id, maison); }
  fs::path ancien(plateforme::Lieu lieu) { return place(lieu, ANCIEN_IDENTIFIANT); }
  fs::path nouveau(plateforme::Lieu lieu) { return place(lieu, IDENTIFIANT); }
  // The inner "x" marks the folder: finding it at the new place shows that the content moved
  // along, which an empty folder created there would not show.
  void creer_dossier(const fs::path& p) { fs::create_directories(p / "x"); }
};

// When both ends exist the place counts as not tried: no line is returned, not even a failure, and
// the old content stays where it was.
TEST_F(Reprise, LesDeuxExistentRienNeBouge) {
  creer_dossier(ancien(plateforme::Lieu::DonneesAppli));
  creer_dossier(nouveau(plateforme::Lieu::DonneesAppli));
  EXPECT_TRUE(reprendre_donnees(maison).empty());
  EXPECT_TRUE(fs::exists(ancien(plateforme::Lieu::DonneesAppli) / "x"));
}

// Two rows of the table share the text "HTTPStorages" and differ by suffix, so the line is folder,
// slash, identifier, suffix. With the cookie file alone present, only its row may act.
TEST_F(Reprise, LeFichierDeCookiesSeulEstDeplace) {
  ecrire(ancien(plateforme::Lieu::CookiesWeb), "cookies");
  auto lignes = reprendre_donnees(maison);
  EXPECT_EQ(lignes, (std::vector<std::string>{"HTTPStorages/app.vrix.desktop.binarycookies"}));
  EXPECT_FALSE(fs::exists(ancien(plateforme::Lieu::CookiesWeb)));
  EXPECT_EQ(lire(nouveau(plateforme::Lieu::CookiesWeb)), "cookies");
  // Moving the file must not leave a folder of the same name without the suffix beside it.
  EXPECT_FALSE(fs::exists(nouveau(plateforme::Lieu::CacheReseauWeb)));
}

TEST_F(Reprise, SeulementLAncienToutesLesPlacesDansLOrdre) {
  creer_dossier(ancien(plateforme::Lieu::DonneesAppli));
  creer_dossier(ancien(plateforme::Lieu::DonneesWeb));
  creer_dossier(ancien(plateforme::Lieu::CacheReseauWeb));
  ecrire(ancien(plateforme::Lieu::CookiesWeb), "c");
  creer_dossier(ancien(plateforme::Lieu::Caches));
  auto lignes = reprendre_donnees(maison);
  // The whole vector is compared, so the order of EMPLACEMENTS_REPRIS is part of what is checked,
  // as is the suffix that tells the fourth line from the third.
  EXPECT_EQ(lignes, (std::vector<std::string>{"Application Support/app.vrix.desktop", "WebKit/app.vrix.desktop",
                                              "HTTPStorages/app.vrix.desktop",
                                              "HTTPStorages/app.vrix.desktop.binarycookies",
                                              "Caches/app.vrix.desktop"}));
  // CookiesWeb is left out because it is a plain file here and has no "x" inside.
  for (auto l : {plateforme::Lieu::DonneesAppli, plateforme::Lieu::DonneesWeb, plateforme::Lieu::CacheReseauWeb,
                 plateforme::Lieu::Caches}) {
    EXPECT_TRUE(fs::exists(nouveau(l) / "x"));
    EXPECT_FALSE(fs::exists(ancien(l)));
  }
}

TEST_F(Reprise, UnRenommageRefuseDonneSaLigneEtLaSuiteContinue) {
  creer_dossier(ancien(plateforme::Lieu::DonneesAppli));
  creer_dossier(ancien(plateforme::Lieu::Caches));
  std::vector<fs::path> essayes;
  // The injected rename refuses the first place only and hands the others to the real one, so one
  // run shows both a failure and a success after it.
  auto lignes = reprendre_donnees(maison, [&](const fs::path& a, const fs::path& n) {
    essayes.push_back(a);
    if (a == ancien(plateforme::Lieu::DonneesAppli)) return std::make_error_code(std::errc::permission_denied);
    return renommer_systeme(a, n);
  });
  ASSERT_EQ(lignes.size(), 2u);
  // A failure keeps the text a success would have and adds the system's message after it, so a
  // line without that ending means the move was done.
  EXPECT_EQ(lignes[0], "Application Support/app.vrix.desktop : ÉCHEC (" +
                           std::make_error_code(std::errc::permission_denied).message() + ")");
  EXPECT_EQ(lignes[1], "Caches/app.vrix.desktop");
  EXPECT_TRUE(fs::exists(ancien(plateforme::Lieu::DonneesAppli) / "x"));
  EXPECT_TRUE(fs::exists(nouveau(plateforme::Lieu::Caches) / "x"));
}

// The first value wins: remplir reports by its return value whether it stored anything, and
// reading before the first fill gives an empty result.
TEST(Unique, UneSecondeValeurEstIgnoree) {
  Unique<std::vector<std::string>> u;
  EXPECT_FALSE(u.lire());
  EXPECT_TRUE(u.remplir({"a"}));
  EXPECT_FALSE(u.remplir({"b"}));
  EXPECT_EQ(u.lire(), (std::vector<std::string>{"a"}));
}

// The application started over the platform double, its loop on a thread of its own.
TEST_F(Demarrage, GreffonsDansLOrdreEtatsEtFenetrePrincipale) {
  lancer();
  // An exact comparison: a slot added, dropped or moved fails here, and so does the scheme if it
  // leaves its position just after the single-instance slot.
  EXPECT_EQ(bureau->enregistrements(),
            (std::vector<std::string>{"greffon:instance-unique", "schema:vrix-bureau", "greffon:maj",
                                      "greffon:liens-profonds", "greffon:lancement-session", "greffon:dialogues",
                                      "greffon:ouvreur", "greffon:notifications", "greffon:etat-fenetres"}));
  // essayer_etat gives null for a state that was not registered, so these lines cover the seven
  // that enregistrer_etats announces, without their order.
  EXPECT_NE(app->essayer_etat<envois::File>(), nullptr);
  EXPECT_NE(app->essayer_etat<config::Cle>(), nullptr);
  EXPECT_NE(app->essayer_etat<veille::Veilles>(), nullptr);
  EXPECT_NE(app->essayer_etat<alertes::Alertes>(), nullptr);
  EXPECT_NE(app->essayer_etat<reseau::Reseau>(), nullptr);
  EXPECT_NE(app->essayer_etat<importation::Importation>(), nullptr);
  EXPECT_NE(app->essayer_etat<maj::Maj>(), nullptr);
  auto principale = bureau->fenetre("principale");
  ASSERT_NE(principale, nullptr);
  EXPECT_EQ(principale->adresse(), "vrix-local://localhost/ouverture.html");
  EXPECT_TRUE(LANCEMENT.lire().has_value());
  // An unusual code such as 4 shows that the value given to sortir is the one demarrer returns. It
  // is read after the join, because the loop's thread writes it.
  bureau->sortir(4);
  fil.join();
  EXPECT_EQ(code, 4);
}

TEST_F(Demarrage, LePontRepondEtLesPagesLocalesViennentDuMagasin) {
  lancer();
  // The bridge answers by origin: the same request gets 200 with the site's Origin header and 403
  // without one.
  const plateforme::Entetes du_site = {{"Origin", app->reglages().site}};
  EXPECT_EQ(bureau->requete("principale", {"GET", "vrix-bureau://localhost/version", du_site, "", ""}).statut, 200);
  EXPECT_EQ(bureau->requete("principale", {"GET", "vrix-bureau://localhost/version", {}, "", ""}).statut, 403);
  // The mirror's, the settings' and the programs' routes are there from the start; a route outside the table is not.
  auto attente = bureau->requete("principale", {"GET", "vrix-bureau://localhost/en-attente", du_site, "", ""});
  EXPECT_EQ(attente.statut, 200);
  EXPECT_EQ(attente.corps, "{}");
  EXPECT_EQ(bureau->requete("principale", {"GET", "vrix-bureau://localhost/reglages", du_site, "", ""}).statut, 200);
  EXPECT_EQ(bureau->requete("principale", {"GET", "vrix-bureau://localhost/logiciels", du_site, "", ""}).statut, 200);
  auto r = bureau->requete("principale", {"GET", "vrix-bureau://localhost/inconnue", du_site, "", ""});
  EXPECT_EQ(r.statut, 404);
  EXPECT_EQ(r.corps, R"({"erreur":"Le pont VRIX ne connaît pas cette demande."})");
  // Local pages go by another scheme and need no Origin header. The page is a template: the marker
  // %VRIX_SITE% must be gone and the configured site's address present in its place.
  auto page = bureau->requete("principale", {"GET", "vrix-local://localhost/ouverture.html", {}, "", ""});
  EXPECT_EQ(page.statut, 200);
  EXPECT_NE(page.corps.find("vrix-site"), std::string::npos);
  EXPECT_NE(page.corps.find(app->reglages().site), std::string::npos);
  EXPECT_EQ(page.corps.find("%VRIX_SITE%"), std::string::npos);
  // The capability table decides: the site may not call an application command.
  auto refus = bureau->invoquer("principale", app->reglages().site, "etat_session");
  // The refusal comes back as an error of the call itself, with the text the capability check
  // gives, and not as a command's answer.
  ASSERT_FALSE(refus);
  EXPECT_EQ(refus.error(), "Command etat_session not allowed by ACL");
}

TEST_F(Demarrage, LaSortieSansCodeEstRefusee) {
  lancer();
  bureau->detruire("principale");
  // Getting 3 back proves that the main thread still runs tasks after its last window is gone, so
  // the exit request without a code did not end the loop.
  EXPECT_EQ(bureau->executer_sur_principal([] { return 3; }), 3);
  EXPECT_TRUE(bureau->en_boucle());
  EXPECT_EQ(bureau->fenetre("principale"), nullptr);
  // Activated again with no window: nothing to show, nothing built.
  bureau->rouvrir();
  bureau->executer_sur_principal([] {});
  EXPECT_EQ(bureau->fenetre("principale"), nullptr);
  // An explicit code, even 0, is accepted where the request without a code was refused.
  bureau->sortir(0);
  fil.join();
  EXPECT_EQ(code, 0);
}

TEST_F(Demarrage, LaFinDeLaBoucleEcritLesFichesEnAttente) {
  // The registry outlives one application within the process, so it is emptied before the run to
  // keep out records of earlier tests.
  registre::repartir_de_zero();
  lancer();
  registre::relier(*app, "/x/P", "p1");
  // From here only the end of the loop writes.
  essai::pendant_que_l_horloge_avance(*horloge, [] { registre::arreter_ecrivain(); });
  // Noted after the writer has stopped, so the record stays in memory; the next check confirms
  // that the file does not hold it yet.
  registre::noter_fiche(*app, "/x/P/a.wav", registre::Fiche{"f", "p1", 1, "", 2, 3, "site"});
  const fs::path dossier_json = donnees() / registre::NOM_FICHIER;
  EXPECT_FALSE(lire(dossier_json).contains("a.wav"));
  bureau->sortir(0);
  fil.join();
  registre::repartir_de_zero();
  // The file's text is parsed afresh, so the comparison is with what reached the disk and not with
  // what the registry had in memory.
  auto ecrit = registre::analyser(lire(dossier_json));
  ASSERT_TRUE(ecrit);
  EXPECT_EQ(ecrit->projets.at("/x/P"), "p1");
  EXPECT_EQ(ecrit->fichiers.at("/x/P/a.wav"), (registre::Fiche{"f", "p1", 1, "", 2, 3, "site"}));
}

// SIGTERM and SIGINT (a logout, a shutdown, Ctrl-C) end the application as
// "Quitter VRIX" does: through the loop's end, which writes what the registry
// still held. Run in a child: without that, the signal ends the test program.
TEST_F(Demarrage, DISABLED_UnSignalDeFinQuitteParLaFinDeLaBoucle) {
  // The parent test passes the signal's number through the environment. The DISABLED_ prefix keeps
  // this body out of an ordinary run, where the signal would hit the whole test program.
  const char* numero = std::getenv("VRIX_ESSAI_SIGNAL");
  ASSERT_NE(numero, nullptr);
  registre::repartir_de_zero();
  lancer();
  registre::relier(*app, "/x/P", "p1");
  essai::pendant_que_l_horloge_avance(*horloge, [] { registre::arreter_ecrivain(); });
  registre::noter_fiche(*app, "/x/P/a.wav", registre::Fiche{"f", "p1", 1, "", 2, 3, "site"});
  // Sent to the process and not to a thread, as a logout or Ctrl-C would be. The join then returns
  // only if the signal was turned into the end of the loop.
  ASSERT_EQ(::kill(::getpid(), std::atoi(numero)), 0);
  fil.join();
  EXPECT_EQ(code, 0);
  registre::repartir_de_zero();
  auto ecrit = registre::analyser(lire(donnees() / registre::NOM_FICHIER));
  ASSERT_TRUE(ecrit);
  EXPECT_EQ(ecrit->fichiers.at("/x/P/a.wav"), (registre::Fiche{"f", "p1", 1, "", 2, 3, "site"}));
}

TEST(SignauxDeFin, QuittentParLaFinDeLaBoucle) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const pid_t enfant = essai::relancer_essai("Demarrage.DISABLED_UnSignalDeFinQuitteParLaFinDeLaBoucle",
                                               {"VRIX_ESSAI_SIGNAL=" + std::to_string(signal)});
    ASSERT_GT(enfant, 0);
    int statut = 0;
    // Polls with WNOHANG so that a child that hangs costs at most 60 s; a blocking wait would hang
    // the parent with it.
    const bool fini = essai::attendre([&] { return ::waitpid(enfant, &statut, WNOHANG) == enfant; }, 60s);
    // A child past the bound is killed and then reaped, so it does not outlive the test or stay as
    // a zombie.
    if (!fini) {
      ::kill(enfant, SIGKILL);
      ::waitpid(enfant, &statut, 0);
    }
    ASSERT_TRUE(fini);
    // Told apart from a failed check: a child killed by the signal means that the default action
    // ran, while a normal exit with a non-zero status means that an expectation inside it failed.
    EXPECT_FALSE(WIFSIGNALED(statut)) << "tué par le signal " << WTERMSIG(statut);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "l'essai dans l'enfant a échoué";
  }
}

// A launch that can neither be the one instance nor hand over to it ends,
// and says so in the journal and in a dialog (a user who started VRIX from
// the menu sees no terminal): never a second process on one data folder.
TEST_F(Demarrage, SansInstanceUniqueLeDemarrageSArreteEtLeDitDansUnDialogue) {
  // The expected text is a function because it is worked out after preparer has run: where the
  // socket lies depends on folder rights that a case may change.
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
    std::function<std::string()> attendu;
  };
  const fs::path run = racine / "run";
  const fs::path instance = donnees() / "instance";
  // Kept open across the cases and closed at the end: closing the descriptor would release the
  // lock that stands for the silent instance.
  int verrou = -1;
  const std::vector<Cas> cas = {
      {"une instance qui ne répond pas",
       [&] {
         // Its lock held, nothing listening at its socket.
         const fs::path socket = plateforme::socket_instance(donnees());
         verrou = ::open((socket.string() + ".verrou").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(verrou, 0);
         // A flock belongs to the open file description, so this lock also blocks the start-up
         // under test, which opens the file for itself in the same process.
         ASSERT_EQ(::flock(verrou, LOCK_EX), 0);
       },
       [&] {
         return "une instance de VRIX tourne déjà mais ne répond pas (écoute, " +
                plateforme::socket_instance(donnees()).string() + ") : ce lancement s'arrête sans rien lui remettre";
       }},
      {"dossier d'instance ouvert à d'autres",
       [&] {
         // The runtime folder is refused too, so the socket goes to the data folder.
         fs::permissions(run, fs::perms::all);
         fs::create_directories(instance);
         // perms::all is mode 0777, which is the "droits 777" of the expected message.
         fs::permissions(instance, fs::perms::all);
       },
       [&] { return "dossier d'instance refusé : " + instance.string() + " est ouvert à d'autres (droits 777)"; }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    c.preparer();
    std::vector<std::string> dialogues;
    bool boucle = false;
    Lancement l;
    l.dossier_travail = racine.string();
    l.options.horloge = std::make_unique<HorlogeManuelle>();
    l.options.reglages = Reglages::de_construction();
    l.options.ouvreur = std::make_unique<plateforme::essai::OuvreurEssai>();
    l.bureau = [&dialogues]() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
      auto b = std::make_unique<BureauEssai>();
      // The double reports the text of the failure dialog instead of showing it, which lets the
      // test count the dialogs as well as read them.
      b->observer_echecs_demarrage([&dialogues](const std::string& t) { dialogues.push_back(t); });
      return std::unique_ptr<plateforme::Bureau>(std::move(b));
    };
    // Runs only once the application is built, so the flag staying false shows that start-up
    // stopped before the loop.
    l.avant_boucle = [&boucle](Appli&) { boucle = true; };
    l.detruire_appli = true;
    // Run on another thread so that the wait can be bounded: a start-up that wrongly entered its
    // loop would not return by itself.
    auto fin = std::async(std::launch::async, [&l] { return demarrer(std::move(l)); });
    ASSERT_EQ(fin.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fin.get(), 1);
    EXPECT_FALSE(boucle);
    const std::string texte = "VRIX n'a pas pu démarrer : instance-unique : " + c.attendu();
    // Exactly one dialog, carrying the same text that the journal must contain.
    EXPECT_EQ(dialogues, std::vector<std::string>{texte});
    EXPECT_NE(lire(donnees() / "journal.txt").find(texte), std::string::npos) << lire(donnees() / "journal.txt");
  }
  if (verrou >= 0) ::close(verrou);
}

TEST(SurEvenementApp, SortieAvecCodeAcceptee) {
  Appli::Options options;
  options.reglages = Reglages::de_construction();
  options.bureau = std::make_unique<BureauEssai>();
  Appli app(std::move(options));
  // No code is given in the first event and 0 in the second. The decision rests on whether a code
  // is present, not on its value: treating 0 as "no code" would refuse an ordinary quit.
  plateforme::EvenementApp sans{plateforme::TypeEvenement::SortieDemandee};
  sur_evenement_app(app, sans);
  EXPECT_TRUE(sans.sortie_refusee);
  plateforme::EvenementApp avec{plateforme::TypeEvenement::SortieDemandee, 0};
  sur_evenement_app(app, avec);
  EXPECT_FALSE(avec.sortie_refusee);
}

TEST_F(Demarrage, RouvrirMontreLaPrincipaleCachee) {
  lancer();
  auto principale = bureau->fenetre("principale");
  principale->cacher();
  bureau->rouvrir();
  // An empty task used as a barrier: once it has run, what rouvrir queued before it on the main
  // thread is done and the window can be examined.
  bureau->executer_sur_principal([] {});
  EXPECT_TRUE(principale->visible());
  EXPECT_TRUE(principale->a_le_focus());
}

// The login return reaches the main window through what start-up installed:
// gone, it is built again with its handlers.
TEST_F(Demarrage, LeRetourDeConnexionRebatitLaPrincipale) {
  lancer();
  bureau->detruire("principale");
  ASSERT_EQ(bureau->executer_sur_principal([this] { return bureau->fenetre("principale"); }), nullptr);
  // Stands for a login already under way, stamped with the application's own clock, which the test
  // drives, and not with the system's.
  ecrire(donnees() / "connexion.json", connexion::en_json({commun::maintenant(*app)}));
  bureau->executer_sur_principal([this] { connexion::retour(*app, "vrix-bureau://auth?code=1"); });
  auto p = bureau->fenetre("principale");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bureau->options("principale")->titre, "VRIX");
  EXPECT_TRUE(essai::attendre([&] { return p->adresse() == app->reglages().site + "/auth/callback?code=1"; }))
      << p->adresse();
  // Closing by the user hides the window and keeps the same object. That behaviour comes from a
  // handler, so it shows that the rebuilt window received its handlers too.
  bureau->fermer_par_utilisateur("principale");
  bureau->executer_sur_principal([] {});
  EXPECT_EQ(bureau->fenetre("principale"), p);
  EXPECT_FALSE(p->visible());
}

TEST_F(Demarrage, AdressesOuvertesDeviennentUnDepot) {
  lancer();
  ecrire(racine / "sons/a.wav", "RIFF");
  ecrire(racine / "sons/notes.pdf", "%PDF");
  plateforme::EvenementApp seulement_liens{plateforme::TypeEvenement::DocumentsOuverts};
  // Neither address yields a local path: one is a deep link, the other a file on another host. The
  // count at the end of the test relies on this event starting no deposit.
  seulement_liens.adresses = {"vrix-bureau://auth/retour", "file://autre-machine/x.wav"};
  bureau->executer_sur_principal([&] { sur_evenement_app(*app, seulement_liens); });
  plateforme::EvenementApp e{plateforme::TypeEvenement::DocumentsOuverts};
  e.adresses = {"vrix-bureau://auth/retour",
                "file://localhost" + adresses::de_fichier(racine / "sons").substr(std::string("file://").size())};
  bureau->executer_sur_principal([&] { sur_evenement_app(*app, e); });
  // The deposit waits until 8 s after launch, on the application's clock.
  ASSERT_TRUE(attendre_un_dormeur_de_plus());
  EXPECT_TRUE(bureau->evenements_emis().empty());
  horloge->avancer(8s);
  auto depot = attendre_evenement("principale", std::string(depots::EVENEMENT));
  ASSERT_TRUE(depot);
  // The folder holds two files: a.wav is taken, with the 4 bytes of "RIFF", and notes.pdf is the
  // one ignored. Its size does not enter the total.
  EXPECT_EQ((*depot)["ignores"], 1);
  EXPECT_EQ((*depot)["octets"], 4);
  ASSERT_EQ((*depot)["fichiers"].size(), 1u);
  EXPECT_EQ((*depot)["fichiers"][0], (nlohmann::json{{"nom", "a.wav"}, {"taille", 4}, {"nature", "piste"}}));
  // One deposit only: the addresses without a local path started none.
  std::size_t depots_annonces = 0;
  // The comparison adds 1 for a deposit event and 0 for another kind.
  for (const auto& [n, c] : bureau->evenements_emis()) depots_annonces += n == depots::EVENEMENT;
  EXPECT_EQ(depots_annonces, 1u);
}

TEST_F(Demarrage, UnSecondLancementArriveEnEvenementsEtSortAvecZero) {
  lancer();
  ecrire(racine / "b.wav", "RIFFDATA");
  std::vector<std::string> liens;
  bureau->ecouter(std::string(plateforme::EVENEMENT_LIEN_PROFOND), [&](const std::string& c) { liens.push_back(c); });
  // Hidden first, so that finding it visible later can only come from the second launch's
  // hand-over.
  bureau->fenetre("principale")->cacher();

  // A second start-up in full: it hands its arguments over and ends with 0, without a loop.
  BureauEssai* second_bureau = nullptr;
  Lancement second;
  // One argument of each kind: the link must come out as a deep-link event, the relative name as a
  // file resolved against dossier_travail.
  second.arguments = {"vrix-bureau://auth/retour?code=9", "b.wav"};
  second.dossier_travail = racine.string();
  second.options.reglages = Reglages::de_construction();
  second.options.horloge = std::make_unique<HorlogeManuelle>();
  second.bureau = [&]() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
    auto b = std::make_unique<BureauEssai>();
    second_bureau = b.get();
    return std::unique_ptr<plateforme::Bureau>(std::move(b));
  };
  second.detruire_appli = true;
  EXPECT_EQ(demarrer(std::move(second)), 0);
  // The pointer is only compared with null, to show that the second launch did build its desktop
  // layer. It must not be followed, since detruire_appli has had that application destroyed.
  ASSERT_NE(second_bureau, nullptr);

  auto lien = attendre_evenement("principale", std::string(plateforme::EVENEMENT_LIEN_PROFOND));
  ASSERT_TRUE(lien);
  EXPECT_EQ(*lien, nlohmann::json::array({"vrix-bureau://auth/retour?code=9"}));
  bureau->executer_sur_principal([] {});
  EXPECT_EQ(liens.size(), 1u);
  EXPECT_TRUE(bureau->fenetre("principale")->visible());
  // The file, made absolute against the second launch's folder, becomes a deposit.
  ASSERT_TRUE(attendre_un_dormeur_de_plus());
  horloge->avancer(8s);
  auto depot = attendre_evenement("principale", std::string(depots::EVENEMENT));
  ASSERT_TRUE(depot);
  // The name alone would not resolve from another working folder, so its arrival shows that
  // dossier_travail travelled with the arguments.
  EXPECT_EQ((*depot)["fichiers"][0]["nom"], "b.wav");
}

// A second launch handed over between the build and the loop (a launch 50 ms
// after the first): it waits for the setup hook, which builds the main window
// itself, and is delivered after it.
TEST_F(Demarrage, UneRemiseAvantLeCrochetDePreparationAttendLaFenetre) {
  // Records at the moment of delivery whether the main window was there; checking after the loop
  // would not show which came first.
  struct Remise {
    std::string liens;
    bool principale_existait = false;
  };
  std::vector<Remise> remises;  // main thread
  BureauEssai* b = nullptr;
  Lancement l;
  l.dossier_travail = racine.string();
  l.options.reglages = Reglages::de_construction();
  l.options.horloge = std::make_unique<HorlogeManuelle>();
  l.bureau = [&]() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
    auto nouveau = std::make_unique<BureauEssai>();
    b = nouveau.get();
    return std::unique_ptr<plateforme::Bureau>(std::move(nouveau));
  };
  l.avant_boucle = [&](Appli& a) {
    a.bureau().ecouter(std::string(plateforme::EVENEMENT_LIEN_PROFOND), [&](const std::string& c) {
      remises.push_back({c, b->fenetre("principale") != nullptr});
      // Whatever came first, the loop ends here: with 0 unless the setup hook failed.
      b->sortir(0);
    });
    // Taken by the listener before the loop turns, so queued before the setup hook.
    auto second = plateforme::InstanceUnique::prendre(plateforme::socket_instance(donnees()),
                                                      {"vrix-bureau://auth/retour?code=5"}, racine.string(), {});
    ASSERT_TRUE(second) << second.error();
    // A success holding null means that the arguments were handed to the running instance; a
    // non-null value would mean that this call had become the instance itself.
    EXPECT_EQ(*second, nullptr);
  };
  l.detruire_appli = true;
  auto fin = std::async(std::launch::async, [&l] { return demarrer(std::move(l)); });
  // On a timeout the loop is ended by hand with 1, because fin.get() would otherwise wait for it
  // without limit.
  if (fin.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "la remise n'est jamais arrivée";
    b->sortir(1);
  }
  // The listener ends the loop with 0, so another value points to a failed setup hook or to the
  // timeout above.
  EXPECT_EQ(fin.get(), 0);
  ASSERT_EQ(remises.size(), 1u);
  EXPECT_EQ(remises[0].liens, R"(["vrix-bureau://auth/retour?code=5"])");
  EXPECT_TRUE(remises[0].principale_existait);
}

}  // namespace
}  // namespace vrix::main

namespace vrix {
namespace {

using namespace std::chrono_literals;

class DemarrageSansMaison : public essai::BacASable {};

// A user with no entry in the password database, for a home that the system cannot give.
uid_t utilisateur_sans_entree() {
  // Tries 59999 down to 50001 and returns the first id without an entry. The fallback 0 is root's
  // id, so the caller must treat it as "none found".
  for (uid_t u = 59999; u > 50000; --u) {
    if (::getpwuid(u) == nullptr) return u;
  }
  return 0;
}

// The start-up in a child that has no usable home folder: its exit status and
// what it wrote on standard error; -1 when it did not end within the bound.
std::pair<int, std::string> demarrer_sans_maison(const fs::path& travail, const fs::path& sortie, uid_t uid) {
  pid_t enfant = ::fork();
  if (enfant == 0) {
    // Opened while the child is still root and in its first folder: after the change of user it
    // might have no right to create the file. Standard error then goes to it.
    int fd = ::open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, STDERR_FILENO);
    // The group is changed before the user, since a process that has given up root may no longer
    // change its group. Status 120 marks a failed preparation, distinct from the 1 that a refused
    // start-up returns.
    if (::chdir(travail.c_str()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::setenv("HOME", "maison-relative", 1);
    ::setenv("XDG_DATA_HOME", "donnees-relatives", 1);
    ::setenv("XDG_CACHE_HOME", "", 1);
    ::setenv("XDG_CONFIG_HOME", "config", 1);
    ::setenv("XDG_RUNTIME_DIR", "run", 1);
    // HOME and the XDG variables set above are relative or empty, so none names a usable folder.
    // If one were accepted, its files would appear under the current folder, which is where the
    // caller looks.
    main::Lancement l;
    l.dossier_travail = travail.string();
    l.options.reglages = Reglages::de_construction();
    l.bureau = []() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
      return std::unique_ptr<plateforme::Bureau>(std::make_unique<plateforme::essai::BureauEssai>());
    };
    ::_exit(main::demarrer(std::move(l)));
  }
  int statut = 0;
  // 2000 turns of 10 ms bound the wait at about 20 s, after which the child is killed and reaped.
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(enfant, &statut, WNOHANG) == enfant) {
      // A death by signal is reported as 128 plus its number, as shells do: an abort, signal 6,
      // gives 134 and cannot pass for the expected 1.
      return {WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut),
              fichiers::lire_tout(sortie).value_or("")};
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(enfant, SIGKILL);
  ::waitpid(enfant, nullptr, 0);
  return {-1, ""};
}

TEST_F(DemarrageSansMaison, SansDossierPersonnelUtilisableLeDemarrageEchoueSansRienEcrire) {
  // Only root may take another user's id, so the test fails at once under an ordinary account
  // instead of giving a misleading result.
  ASSERT_EQ(::getuid(), 0u) << "il faut changer d'utilisateur";
  const uid_t uid = utilisateur_sans_entree();
  ASSERT_NE(uid, 0u);
  const fs::path travail = racine / "travail";
  fs::create_directories(travail);
  // Open to everyone, so that an empty folder at the end means that start-up wrote nothing, and
  // not that the unprivileged user was denied.
  fs::permissions(travail, fs::perms::all);
  // The error file lies beside the working folder and not in it, or the final emptiness check
  // would find it.
  auto [code, erreur] = demarrer_sans_maison(travail, racine / "erreur.txt", uid);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(erreur, "VRIX n'a pas pu démarrer : aucun dossier personnel utilisable\n");
  EXPECT_TRUE(fs::is_empty(travail)) << fs::directory_iterator(travail)->path();
}

}  // namespace
}  // namespace vrix
