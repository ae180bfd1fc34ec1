/*
 * Exercises the self-update chain end to end: a manifest is looked up, its package downloaded,
 * verified and kept in a slot, then swapped in for the running bundle and followed by a relaunch.
 * The fixture runs a real Appli against a local double of the service, with a clock moved by hand
 * and a simulated desktop. Relaunch and watchdog go through replaceable functions that only record
 * their arguments here. The slot, the flags and those functions are process-wide, so they are
 * reset around each fixture test, and sleeping threads must end before the app does. The last test
 * stands apart: it reads session logs in a plain sandbox.
 */
#include "app/maj.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "app/commandes.hpp"
#include "app/icone.hpp"
#include "app/taches_lancement.hpp"
#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "pont/pont.hpp"
#include "service/live.hpp"
#include "tests/attendre.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/minisign_essai.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"

extern char** environ;

namespace vrix::maj {
namespace {

using namespace std::chrono_literals;
using plateforme::TypeEvenementFenetre;

// A menu that keeps every change it is told of.
class MenuEnregistre final : public plateforme::Menu {
 public:
  MenuEnregistre() : Menu({plateforme::ElementMenu::action("maj-chercher", std::string(TEXTE_MENU))}) {}
  // Returns a copy taken under the lock, because changes can arrive from the app's threads while
  // the test thread polls.
  std::vector<std::pair<std::string, bool>> vus() {
    std::lock_guard l(v_);
    return vus_;
  }

 protected:
  // Keeps the text and the enabled flag after each change, so a new text followed by a new flag
  // gives two entries. An empty optional adds nothing.
  void changement(const std::string&, const std::optional<plateforme::ElementMenu>& e) override {
    std::lock_guard l(v_);
    if (e) vus_.emplace_back(e->texte, e->actif);
  }

 private:
  std::mutex v_;
  std::vector<std::pair<std::string, bool>> vus_;
};

// The smallest queue entry that holds back an install: only its waiting state matters to the tests
// that use it.
envois::Tache tache_en_attente() {
  envois::Tache t;
  t.id = "t";
  t.etat = envois::EtatTache::attente;
  return t;
}

// Fixture for the update tests. It owns the app, a signing key made for the test and a bundle at
// version 1.6.12, and records relaunches and watchdog starts instead of performing them.
class MiseAJourAppli : public essai::double_service::DoubleEnMarche {
 protected:
  void SetUp() override {
    DoubleEnMarche::SetUp();
    remettre();
    // A fresh key for each test. Its base64 form becomes cle_maj below, so what publier signs is
    // accepted and a package signed with another key is not.
    cle = essai::creer_cle(racine / "cle");
    auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
    // The raw pointer is taken before ownership moves into the options; it stays usable only until
    // app.reset() in TearDown. The desktop and the process list follow the same pattern.
    horloge = h.get();
    auto b = std::make_unique<plateforme::essai::BureauEssai>();
    bureau = b.get();
    Appli::Options o;
    o.horloge = std::move(h);
    o.bureau = std::move(b);
    o.reglages = d->reglages();
    o.reglages->cle_maj = cle.base64();
    o.fils = 2;
    o.fils_bloquants = 4;
    // Live is whatever a case says, never another test's child.
    auto lp = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    processus = lp.get();
    o.processus = std::move(lp);
    app = std::make_unique<Appli>(std::move(o));
    // Both states must be registered before a test reaches them through etat<Maj>() or
    // etat<envois::File>().
    app->gerer(Maj{});
    app->gerer(envois::File{});
    // The running program sits in a bundle of the sandbox.
    paquet = racine / "Applications" / "Vrix (essai)+.app";
    installer_paquet_source(paquet, "1.6.12");
    // Reads the member at each call, so a test can point `programme` at another bundle later and
    // the next install follows it.
    programme_courant = [this]() -> std::optional<fs::path> { return programme; };
    programme = paquet / "Contents" / "MacOS" / "vrix-desktop";
    // The default would replace the whole process by execv, test runner included; here the path is
    // only noted. The lock is needed because installs may run on the app's threads.
    relancer = [this](const fs::path& p) {
      std::lock_guard l(v_);
      relances.push_back(p);
    };
    demarrer_surveillance = [this](const std::vector<std::string>& a) {
      std::lock_guard l(v_);
      surveillances.push_back(a);
    };
  }
  // Order matters here: empty the slot, let the quiet-moment threads finish, stop and destroy the
  // app, then drop the functions that capture this fixture.
  void TearDown() override {
    PRETE.prendre();
    depot::TRANSFERTS_EN_COURS = 0;
    // A quiet-moment thread still running ends with the empty slot.
    ASSERT_TRUE(essai::attendre([&] {
      // Each poll moves the manual clock 30 s, which wakes a sleeping thread so that it can see
      // the empty slot. Those threads use the app, so their count must reach zero before it is
      // destroyed.
      horloge->avancer(30s);
      return MOMENTS_CALMES.load() == 0;
    }));
    horloge->abandonner();
    app->arreter();
    app.reset();
    // The recording lambdas hold `this`; replacing them now keeps a dead fixture from being
    // called.
    remettre();
    DoubleEnMarche::TearDown();
  }
  // Puts the process-wide update state back to rest. It runs before each app is built and again
  // after it is gone, so no test inherits a ready version, a raised flag or a last-check date.
  static void remettre() {
    PRETE.prendre();
    VERIFICATION_EN_COURS = false;
    INSTALLATION_EN_ATTENTE = false;
    DERNIERE_VERIFICATION.date.reset();
    LIGNE_ETAT.poser(std::nullopt);
    depot::TRANSFERTS_EN_COURS = 0;
    programme_courant = [] { return plateforme::chemin_executable(); };
    // A function that does nothing, not the execv default: even outside a fixture's lifetime a
    // relaunch cannot replace the test process.
    relancer = [](const fs::path&) {};
    demarrer_surveillance = [](const std::vector<std::string>&) {};
  }
  // Places an unpacked bundle of the given version at `ou`. The archive holds a folder named
  // Vrix.app, and the final rename gives it the name the test wants.
  void installer_paquet_source(const fs::path& ou, const std::string& version) {
    const fs::path archive = racine / ("source-" + version + ".tar.gz");
    essai::creer_paquet(archive, version);
    fs::create_directories(ou.parent_path());
    // The rename empties this folder again, so the same version can be installed twice in one
    // test, at two places.
    const fs::path extrait = racine / ("extrait-" + version);
    fs::create_directories(extrait);
    essai::executer_ou_echouer("/usr/bin/tar", {"-xzf", archive.string(), "-C", extrait.string()});
    fs::rename(extrait / "Vrix.app", ou);
  }

  // Runs a coroutine on the app's executor and blocks the test thread until its result; an
  // exception thrown inside comes out of get(). A coroutine that waits for a dialog answer must
  // not go through here, since the test could no longer give the answer.
  template <class T>
  T attendre(asio::awaitable<T> a) {
    return asio::co_spawn(app->executeur(), std::move(a), asio::use_future).get();
  }
  void attendre(asio::awaitable<void> a) { asio::co_spawn(app->executeur(), std::move(a), asio::use_future).get(); }

  // The manifest of `version` and its package; answers the package's bytes.
  // Signed the release's way ("VRIX <version>") unless a comment is given.
  std::string publier(const std::string& version, std::optional<std::string> commentaire = std::nullopt) {
    const fs::path archive = racine / (version + ".tar.gz");
    essai::creer_paquet(archive, version);
    const std::string chemin = "/paquets/" + version + ".tar.gz";
    d->reponse_site(chemin, 200, "application/gzip", essai::lire_fichier(archive));
    nlohmann::json m = {{"version", version},
                        {"adresse", d->site() + chemin},
                        {"signature", essai::signer(cle, archive, false, commentaire.value_or("VRIX " + version))}};
    // Replaces the manifest served so far, which lets a test publish several versions in turn.
    d->reponse_site("/telechargements/maj.json", 200, "application/json", m.dump());
    return essai::lire_fichier(archive);
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  // Searches the whole log, so a line left by an earlier step matches too. A test that repeats a
  // message must delete the file between steps.
  bool au_journal(std::string_view t) { return journal().find(t) != std::string::npos; }
  // Compares the path without its query: a manifest request ending in "?depuis=1.6.12" is still
  // counted under the bare path.
  std::size_t requetes(std::string_view chemin) {
    std::size_t n = 0;
    for (const auto& r : d->journal()) n += r.chemin == chemin;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> evenements(std::string_view nom) {
    std::vector<std::pair<std::string, std::string>> r;
    for (auto& e : bureau->evenements_emis()) {
      if (e.first == nom) r.push_back(e);
    }
    return r;
  }
  // Writes the set-aside file as given, spaces and line ends included, so that its parsing is
  // tested too.
  void ecarter(const std::string& texte) { ecrire(donnees() / FICHIER_ECARTEE, texte); }

  essai::CleMinisign cle;
  // These three pointers are borrowed: the objects belong to `app` and end with it.
  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  plateforme::essai::ListeProcessusEssai* processus = nullptr;
  plateforme::essai::BureauEssai* bureau = nullptr;
  std::unique_ptr<Appli> app;
  fs::path paquet;
  fs::path programme;
  // Guards the two lists below while the recording functions append to them.
  std::mutex v_;
  std::vector<fs::path> relances;
  std::vector<std::vector<std::string>> surveillances;
};

TEST_F(MiseAJourAppli, UneVersionPlusRecenteEstTelechargeeVerifieeEtPosee) {
  const std::string octets = publier("1.7.0");
  // The quiet-moment thread finds a direct upload and sleeps.
  depot::TRANSFERTS_EN_COURS = 1;
  // With one direct upload counted, the moment is not quiet, so the package stays in the slot.
  // Without it the thread could install at once and version_prete() would be empty below.
  attendre(verifier(*app, false));
  // The manifest address carries the running version, here 1.6.12.
  EXPECT_EQ(d->journal().front().cible, "/telechargements/maj.json?depuis=1.6.12");
  EXPECT_EQ(version_prete(), "1.7.0");
  EXPECT_EQ(app->etat<Maj>().copie().version, "1.7.0");
  auto maj = evenements(EVENEMENT_MAJ);
  ASSERT_EQ(maj.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(maj[0].second), (nlohmann::json{{"version", "1.7.0"}, {"prete", true}}));
  EXPECT_TRUE(au_journal("mise à jour disponible : 1.7.0"));
  EXPECT_TRUE(au_journal("mise à jour : téléchargement de 1.7.0 en fond"));
  EXPECT_TRUE(au_journal("mise à jour 1.7.0 prête : posée au premier moment calme"));
  EXPECT_FALSE(VERIFICATION_EN_COURS.load());
  // Waits until the quiet-moment thread really sleeps on the clock; a sleep count read sooner
  // could still change and spoil the comparison below.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  const auto sommeils = horloge->sommeils();

  // The same version again: no download, no other thread.
  attendre(verifier(*app, false));
  EXPECT_EQ(requetes("/paquets/1.7.0.tar.gz"), 1u);
  // A negative check needs real time: 200 ms pass without a second sleeper appearing.
  EXPECT_FALSE(horloge->attendre_en_attente(2, 200ms));
  EXPECT_EQ(horloge->sommeils(), sommeils);
  EXPECT_EQ(MOMENTS_CALMES.load(), 1);
}

// Four ways for a package to be wrong, each with its own refusal in the log. None may touch the
// version already waiting in the slot or emit an event.
TEST_F(MiseAJourAppli, UnPaquetMalSigneEstRefuseEtLEmplacementGarde) {
  // An older ready version sits in the slot, so a refusal that emptied or replaced it would show.
  PRETE.poser(Pret{{"1.6.99", "https://x", "s"}, "ancien"});
  const auto autre = essai::creer_cle(racine / "autre");
  struct Cas {
    std::string nom;
    std::function<void(nlohmann::json&)> alterer;
  };
  const std::string version = "1.7.0";
  publier(version);
  // The genuine bytes, kept so that the first case can serve them with one byte appended.
  const std::string vrai = essai::lire_fichier(racine / "1.7.0.tar.gz");
  const std::vector<Cas> cas = {
      {"paquet altéré", [&](nlohmann::json&) { d->reponse_site("/paquets/1.7.0.tar.gz", 200, "application/gzip", vrai + "x"); }},
      {"autre clé",
       [&](nlohmann::json& m) { m["signature"] = essai::signer(autre, racine / "1.7.0.tar.gz", false, "VRIX 1.7.0"); }},
      {"commentaire altéré",
       [&](nlohmann::json& m) {
         std::string s = m["signature"];
         // Same length, one digit changed. The package still matches its signature, but the
         // comment no longer matches the signature that covers it.
         s.replace(s.find("VRIX 1.7.0"), 10, "VRIX 1.7.1");
         m["signature"] = s;
       }},
      // An older release, rightly signed, served under a higher number.
      {"paquet plus ancien",
       [&](nlohmann::json& m) {
         const fs::path ancien = racine / "1.6.5.tar.gz";
         essai::creer_paquet(ancien, "1.6.5");
         d->reponse_site("/paquets/1.7.0.tar.gz", 200, "application/gzip", essai::lire_fichier(ancien));
         m["signature"] = essai::signer(cle, ancien, false, "VRIX 1.6.5");
       }},
  };
  for (const auto& c : cas) {
    // Publishes the good package again, since a previous case may have replaced the one being
    // served.
    publier(version);
    const fs::path archive = racine / "1.7.0.tar.gz";
    nlohmann::json m = {{"version", version},
                        {"adresse", d->site() + "/paquets/1.7.0.tar.gz"},
                        {"signature", essai::signer(cle, archive, false, "VRIX 1.7.0")}};
    // The manifest is correct up to this point, so the single alteration is the only possible
    // cause of the refusal.
    c.alterer(m);
    d->reponse_site("/telechargements/maj.json", 200, "application/json", m.dump());
    attendre(verifier(*app, false));
    EXPECT_EQ(version_prete(), "1.6.99") << c.nom;
  }
  const std::string j = journal();
  EXPECT_NE(j.find("mise à jour REFUSÉE au téléchargement : signature invalide"), std::string::npos);
  EXPECT_NE(j.find("mise à jour REFUSÉE au téléchargement : signature faite avec une autre clé"), std::string::npos);
  EXPECT_NE(j.find("mise à jour REFUSÉE au téléchargement : commentaire de confiance altéré"), std::string::npos);
  EXPECT_NE(j.find("mise à jour REFUSÉE au téléchargement : le commentaire de confiance « VRIX 1.6.5 » ne nomme "
                   "pas la version 1.7.0"),
            std::string::npos);
  EXPECT_TRUE(evenements(EVENEMENT_MAJ).empty());
}

// Versions that must not be offered: equal, older, or set aside by the user. Each case checks both
// the log line and the slot.
TEST_F(MiseAJourAppli, DejaAJourEgaleAncienneOuEcartee) {
  struct Cas {
    std::string publiee;
    std::optional<std::string> ecartee;
    bool trouvee;
  };
  // Whitespace around the set-aside version is ignored, but the rest must match in full: "1.7"
  // does not set aside 1.7.0, and an empty file sets nothing aside.
  const std::vector<Cas> cas = {
      {"1.6.12", std::nullopt, false},     {"1.6.11", std::nullopt, false},
      {"1.7.0", "1.7.0\n  \n", false},      {"1.7.0", "  1.7.0", false},
      {"1.7.0", "1.7", true},               {"1.7.0", "", true},
  };
  for (const auto& c : cas) {
    fs::remove(donnees() / FICHIER_ECARTEE);
    if (c.ecartee) ecarter(*c.ecartee);
    publier(c.publiee);
    // Keeps a found version in the slot until it has been checked, as no quiet moment can come
    // during an upload.
    depot::TRANSFERTS_EN_COURS = 1;
    fs::remove(donnees() / "journal.txt");
    // The log was just removed, so an "already up to date" line from an earlier case cannot
    // satisfy this one.
    attendre(verifier(*app, false));
    EXPECT_EQ(au_journal("mise à jour : déjà à jour"), !c.trouvee) << c.publiee << " " << c.ecartee.value_or("-");
    EXPECT_EQ(version_prete().has_value(), c.trouvee) << c.publiee;
    // Leaves the slot empty for the next case; otherwise a 1.7.0 found here would still be
    // reported there.
    PRETE.prendre();
  }
}

// The menu entry through a failed check and then an up-to-date one, with the dialog each shows.
TEST_F(MiseAJourAppli, UnManifesteEnPanneEtLeDialogueDuMenu) {
  auto menu = std::make_shared<MenuEnregistre>();
  main::ajouter_entree_maj(*app, menu, "maj-chercher");
  d->reponse_site("/telechargements/maj.json", 500, "text/plain", "panne");
  chercher_depuis_le_menu(*app);
  // The menu call returns before the check is over, so the dialog has to be waited for.
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  auto dialogue = bureau->dialogue_ouvert();
  ASSERT_TRUE(dialogue->message);
  EXPECT_EQ(dialogue->message->titre, "Impossible de vérifier les mises à jour");
  EXPECT_EQ(dialogue->message->texte, "VRIX n'a pas pu joindre le serveur. Réessaie plus tard.");
  bureau->repondre_message(true);
  // One check changes the entry four times: busy text, disabled, usual text, enabled again.
  // Waiting for the fourth also ensures the answer has been handled before the next check starts.
  ASSERT_TRUE(essai::attendre([&] { return menu->vus().size() == 4; }));
  EXPECT_EQ(menu->vus(), (std::vector<std::pair<std::string, bool>>{{std::string(TEXTE_MENU_EN_COURS), true},
                                                                      {std::string(TEXTE_MENU_EN_COURS), false},
                                                                      {std::string(TEXTE_MENU), false},
                                                                      {std::string(TEXTE_MENU), true}}));
  // The user reads that the server could not be reached, while the log keeps the actual status.
  EXPECT_TRUE(au_journal("mise à jour : rien trouvé (HTTP 500)"));

  // Up to date: the other dialog, with this build's version.
  publier("1.6.12");
  // Through the tray's handler, which the menubar's item reaches too.
  main::sur_menu_icone(*app, "maj-chercher");
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  EXPECT_EQ(bureau->dialogue_ouvert()->message->titre, "VRIX est à jour");
  EXPECT_EQ(bureau->dialogue_ouvert()->message->texte, "Tu as la dernière version, la 1.6.12.");
  bureau->repondre_message(true);
  // Four more changes after the first four, in the same sequence.
  ASSERT_TRUE(essai::attendre([&] { return menu->vus().size() == 8; }));
}

TEST_F(MiseAJourAppli, MenuPendantUneVerificationAutomatique) {
  auto menu = std::make_shared<MenuEnregistre>();
  main::ajouter_entree_maj(*app, menu, "maj-chercher");
  // Raised by hand to stand for an automatic check already under way.
  VERIFICATION_EN_COURS = true;
  attendre(verifier_au_menu(*app));
  // The entry is usable again although no check took place, so it cannot stay stuck on the busy
  // text.
  EXPECT_EQ(menu->vus().back(), (std::pair<std::string, bool>{std::string(TEXTE_MENU), true}));
  EXPECT_EQ(menu->vus()[1], (std::pair<std::string, bool>{std::string(TEXTE_MENU_EN_COURS), false}));
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_EQ(requetes("/telechargements/maj.json"), 0u);
  // The flag belongs to the other check, and the menu must not clear it.
  EXPECT_TRUE(VERIFICATION_EN_COURS.load());
}

TEST_F(MiseAJourAppli, PlusTardGardeLaVersionAnnoncee) {
  publier("1.7.0");
  // Spawned with a future instead of attendre: the coroutine is suspended on the dialog until the
  // test answers it.
  auto fin = asio::co_spawn(app->executeur(), verifier(*app, true), asio::use_future);
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  const auto m = *bureau->dialogue_ouvert()->message;
  EXPECT_EQ(m.titre, "VRIX 1.7.0 est disponible");
  EXPECT_EQ(m.texte,
            "Tu as la 1.6.12. L'installation prend quelques secondes, puis VRIX se relance tout seul.\n\n"
            "Si des envois sont en cours, VRIX attend qu'ils soient finis.");
  EXPECT_EQ(m.accepter, "Installer et relancer");
  EXPECT_EQ(m.annuler, "Plus tard");
  // The payload is a JSON string, so the quotes are part of the expected text.
  EXPECT_EQ(evenements(EVENEMENT_PRETE), (std::vector<std::pair<std::string, std::string>>{
                                            {std::string(EVENEMENT_PRETE), "\"1.7.0\""}}));
  bureau->repondre_message(false);
  fin.get();
  EXPECT_TRUE(au_journal("mise à jour 1.7.0 : « Plus tard »"));
  // The announced version stays known to the app after the refusal, yet nothing was downloaded and
  // the slot is empty.
  EXPECT_EQ(app->etat<Maj>().copie().version, "1.7.0");
  EXPECT_FALSE(version_prete());
  EXPECT_EQ(requetes("/paquets/1.7.0.tar.gz"), 0u);
}

TEST_F(MiseAJourAppli, InstallationInteractiveAvecProgression) {
  publier("1.7.0");
  auto fin = asio::co_spawn(app->executeur(), verifier(*app, true), asio::use_future);
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  bureau->repondre_message(true);
  // Returns once the install is over, which is possible only because the relaunch function comes
  // back here instead of replacing the process.
  fin.get();
  EXPECT_EQ(LIGNE_ETAT.lire(), "Mise à jour 1.7.0 : installation, VRIX se relance");
  EXPECT_TRUE(au_journal("mise à jour : téléchargement de 1.7.0"));
  EXPECT_TRUE(au_journal("mise à jour installée, relance"));
  EXPECT_EQ(lire(paquet / "Contents" / "VERSION"), "1.7.0");
  // The replaced version is kept as a copy in the data folder, for a rollback.
  EXPECT_EQ(lire(donnees() / PRECEDENTE / "Contents" / "VERSION"), "1.6.12");
  // No discreet relaunch on this path: the window takes the focus.
  EXPECT_FALSE(fs::exists(donnees() / "relance-discrete"));
  EXPECT_EQ(relances.size(), 1u);
  ASSERT_EQ(surveillances.size(), 1u);
  // Index 4 of the watchdog's arguments is the version just installed.
  EXPECT_EQ(surveillances[0][4], "1.7.0");
  EXPECT_FALSE(VERIFICATION_EN_COURS.load());
}

// Three background installs in a row: one that succeeds, one whose package is unreadable, and one
// into a bundle without the ".app" ending.
TEST_F(MiseAJourAppli, InstallationEnFondEtSesEchecs) {
  const std::string octets = publier("1.7.0");
  // The slot is filled by hand with no address and no signature: an install from the slot works
  // from the bytes it holds and downloads nothing.
  PRETE.poser(Pret{{"1.7.0", "", ""}, octets});
  installer_et_relancer(*app, "moment calme");
  EXPECT_FALSE(version_prete());
  EXPECT_EQ(lire(paquet / "Contents" / "VERSION"), "1.7.0");
  EXPECT_EQ(lire(donnees() / PRECEDENTE / "Contents" / "VERSION"), "1.6.12");
  // Written on this path only; the interactive install above leaves no such file.
  EXPECT_EQ(lire(donnees() / "relance-discrete"), "1.7.0");
  EXPECT_TRUE(au_journal("mise à jour : version en place gardée pour un retour arrière (fait)"));
  EXPECT_TRUE(au_journal("mise à jour 1.7.0 installée (moment calme), relance"));
  ASSERT_EQ(relances, std::vector<fs::path>{programme});
  ASSERT_EQ(surveillances.size(), 1u);
  EXPECT_EQ(surveillances[0][0], "-c");
  // Paths reach the script as separate arguments, the bundle with its links resolved. The spaces
  // and parentheses in the bundle's name thus never become shell text.
  EXPECT_EQ(surveillances[0][2], fs::canonical(paquet).string());
  EXPECT_EQ(surveillances[0][3], donnees().string());
  // The script's text holds none of the values.
  EXPECT_EQ(surveillances[0][1].find(paquet.filename().string()), std::string::npos);

  // A package that does not unpack: nothing replaced, the flag cleared.
  INSTALLATION_EN_ATTENTE = true;
  PRETE.poser(Pret{{"1.8.0", "", ""}, "pas une archive"});
  // tar fails on these bytes, so the install stops before any swap.
  installer_et_relancer(*app, "clic");
  EXPECT_TRUE(au_journal("mise à jour REFUSÉE : paquet illisible"));
  EXPECT_FALSE(INSTALLATION_EN_ATTENTE.load());
  EXPECT_EQ(lire(paquet / "Contents" / "VERSION"), "1.7.0");
  EXPECT_EQ(relances.size(), 1u);
  std::vector<std::string> restes;
  for (const auto& e : fs::directory_iterator(paquet.parent_path())) restes.push_back(e.path().filename());
  // Only the bundle is left beside itself: the work folder, whose name begins with a dot, would be
  // listed here if it had survived the failure.
  EXPECT_EQ(restes, std::vector<std::string>{paquet.filename()});

  // A program outside any ".app": no copy, no watchdog, the install goes on.
  fs::remove_all(donnees() / PRECEDENTE);
  // Has the Contents/MacOS layout but no ".app" ending, so the package can be replaced while the
  // rollback copy is skipped.
  const fs::path nu = racine / "Applications" / "Vrix";
  installer_paquet_source(nu, "1.6.12");
  programme = nu / "Contents" / "MacOS" / "vrix-desktop";
  PRETE.poser(Pret{{"1.7.0", "", ""}, octets});
  installer_et_relancer(*app, "moment calme");
  EXPECT_EQ(lire(nu / "Contents" / "VERSION"), "1.7.0");
  EXPECT_FALSE(fs::exists(donnees() / PRECEDENTE));
  // Still one watchdog from the first install, but a second relaunch.
  EXPECT_EQ(surveillances.size(), 1u);
  EXPECT_EQ(relances.size(), 2u);
}

TEST_F(MiseAJourAppli, RoutesDuPont) {
  // Builds a request as the main window's page would send it, with the site as its Origin, and
  // returns the bridge's answer.
  auto demander = [&](std::string methode, std::string chemin) {
    plateforme::RequeteSchema r;
    r.methode = std::move(methode);
    r.adresse = "vrix-bureau://localhost/" + chemin;
    r.entetes = {{"Origin", app->reglages().site}};
    r.fenetre = "principale";
    return attendre(pont::repondre(*app, r));
  };
  installer_routes(*app);
  auto r = demander("GET", "maj");
  EXPECT_EQ(r.statut, 200);
  // With nothing in the slot, "prete" is null and not left out.
  EXPECT_EQ(nlohmann::json::parse(r.corps), (nlohmann::json{{"version", "1.6.12"}, {"prete", nullptr}}));
  r = demander("POST", "maj/installer");
  EXPECT_EQ(r.statut, 404);
  EXPECT_EQ(nlohmann::json::parse(r.corps)["erreur"], "Aucune version prête.");

  const std::string octets = publier("1.7.0");
  PRETE.poser(Pret{{"1.7.0", "", ""}, octets});
  EXPECT_EQ(nlohmann::json::parse(demander("GET", "maj").corps)["prete"], "1.7.0");
  r = demander("POST", "maj/installer");
  // 202 means accepted: the install goes on after the answer, hence the waits that follow.
  EXPECT_EQ(r.statut, 202);
  EXPECT_EQ(nlohmann::json::parse(r.corps), (nlohmann::json{{"installe", "1.7.0"}}));
  ASSERT_TRUE(essai::attendre([&] { return au_journal("mise à jour 1.7.0 installée (clic), relance"); }));
  ASSERT_TRUE(essai::attendre([&] { return !INSTALLATION_EN_ATTENTE.load(); }));
}

// The command that installs on request: its refusals first, each with the text shown to the user,
// then a success.
TEST_F(MiseAJourAppli, CommandeMajInstaller) {
  const auto& table = main::commandes();
  auto it = std::find_if(table.begin(), table.end(), [](const main::Commande& c) { return c.nom == "maj_installer"; });
  ASSERT_NE(it, table.end());
  auto appeler = [&]() {
    main::Contexte c{*app, "panneau", {}};
    // std::get throws if the table holds another kind of body under this name, which fails the
    // test.
    return attendre(std::get<main::CorpsTache>(it->corps)(c));
  };
  // A waiting task in the queue is enough to refuse, before any version is looked up.
  app->etat<envois::File>().avec([](envois::File& f) { f.taches.push_back(tache_en_attente()); });
  EXPECT_EQ(appeler().error(), "Des envois sont en cours. Laisse-les finir, puis réessaie.");
  // A finished task stays in the queue but no longer blocks.
  app->etat<envois::File>().avec([](envois::File& f) { f.taches[0].etat = envois::EtatTache::fait; });
  publier("1.6.12");
  EXPECT_EQ(appeler().error(), "Cette version est déjà la dernière.");
  d->reponse_site("/telechargements/maj.json", 500, "text/plain", "x");
  EXPECT_EQ(appeler().error(), "VRIX n'a pas pu joindre le serveur des mises à jour. Réessaie plus tard.");
  // A set-aside version is installed when asked for, with no copy and no watchdog.
  ecarter("1.7.0\n");
  publier("1.7.0");
  auto r = appeler();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(paquet / "Contents" / "VERSION"), "1.7.0");
  EXPECT_TRUE(au_journal("mise à jour : installation de 1.7.0"));
  EXPECT_FALSE(fs::exists(donnees() / PRECEDENTE));
  EXPECT_TRUE(surveillances.empty());
  EXPECT_EQ(relances.size(), 1u);
}

// What starts an automatic check: the look after launch, a focus gain, and later looks of the
// launch task. All timing comes from the manual clock.
TEST_F(MiseAJourAppli, DeclencheursSurLHorlogeManuelle) {
  publier("1.6.12");
  auto verifications = [&] { return requetes("/telechargements/maj.json"); };
  // Waits for the count and for the flag to drop. A trigger fired while a check is still running
  // would be ignored and the next count would be wrong.
  auto attendre_fin = [&](std::size_t n) {
    EXPECT_TRUE(essai::attendre([&] { return verifications() == n && !VERIFICATION_EN_COURS.load(); })) << n;
  };
  auto focus = [&](TypeEvenementFenetre t) { main::sur_focus(*app, plateforme::EvenementFenetre{t}); };
  const auto& rangee = main::taches_lancement().front();
  ASSERT_EQ(rangee.numero, 1);
  ASSERT_TRUE(main::lancer_rangee(*app, rangee, {}));
  // The task must be asleep before the clock moves, or the advance would pass unnoticed.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));

  // A focus gain in the first 5 s checks; the 5 s look then does not.
  horloge->avancer(2s);
  focus(TypeEvenementFenetre::FocusGagne);
  EXPECT_TRUE(main::FOCUS_PRINCIPALE.load());
  attendre_fin(1);
  horloge->avancer(3s);
  // The 5 s look has run once the task sleeps again, so the count can now be judged.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  EXPECT_FALSE(essai::attendre([&] { return verifications() > 1; }, 300ms));

  // 299 s after the last check: no; 300 s: yes. A loss never.
  horloge->avancer(296s);
  // The first check was at 2 s; the clock now reads 5 + 296 = 301 s, so 299 s have gone by.
  focus(TypeEvenementFenetre::FocusPerdu);
  EXPECT_FALSE(main::FOCUS_PRINCIPALE.load());
  focus(TypeEvenementFenetre::FocusGagne);
  EXPECT_FALSE(essai::attendre([&] { return verifications() > 1; }, 300ms));
  horloge->avancer(1s);
  // At 302 s the 300 s are reached, and a loss of focus still starts nothing.
  focus(TypeEvenementFenetre::FocusPerdu);
  EXPECT_FALSE(essai::attendre([&] { return verifications() > 1; }, 300ms));
  focus(TypeEvenementFenetre::FocusGagne);
  attendre_fin(2);

  // The wall clock set back: the next look checks.
  horloge->reculer_date(3600s);
  // The last check now carries a date ahead of the wall clock, so the time since it is negative;
  // the next look must not wait an hour to catch up.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  horloge->avancer(60s);
  attendre_fin(3);
}

struct CasCalme {
  std::string nom;
  // Time since the last input; empty when the system gives none.
  std::optional<std::chrono::seconds> inactif;
  bool live = false;
  bool devant = false;
  std::uint64_t transferts = 0;
  bool tache_attente = false;
  bool calme;
};

TEST_F(MiseAJourAppli, MomentCalme) {
  // Being in front or having Live running holds the install back until 600 s of inactivity, 600
  // included and 599 not. An unknown duration counts as active. A direct upload or a waiting task
  // holds it back however long the user has been away.
  const std::vector<CasCalme> cas = {
      {"rien ne retient", std::nullopt, false, false, 0, false, true},
      {"fenêtre devant, actif", 599s, false, true, 0, false, false},
      {"fenêtre devant, inactif 600 s", 600s, false, true, 0, false, true},
      {"Live, actif", 0s, true, false, 0, false, false},
      {"Live, inactif 600 s", 600s, true, false, 0, false, true},
      {"Live, sans durée d'inactivité", std::nullopt, true, false, 0, false, false},
      {"envoi direct, inactif une heure", 3600s, false, false, 1, false, false},
      {"tâche en attente, inactif une heure", 3600s, false, false, 0, true, false},
  };
  ASSERT_TRUE(bureau->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10}));
  // The install fails at once: no program to replace.
  programme_courant = [] { return std::optional<fs::path>(); };
  // Since no program can be found, a quiet case takes the package from the slot and replaces
  // nothing; the empty slot is the sign that the moment was judged quiet.
  for (const auto& c : cas) {
    processus->poser_processus(c.live ? std::vector<plateforme::ProcessusNomme>{{"7", "Live"}}
                                      : std::vector<plateforme::ProcessusNomme>{});
    auto f = bureau->fenetre("principale");
    if (c.devant) {
      f->montrer();
    } else {
      f->cacher();
    }
    bureau->poser_inactivite(c.inactif);
    depot::TRANSFERTS_EN_COURS = c.transferts;
    app->etat<envois::File>().avec([&](envois::File& fi) {
      fi.taches.clear();
      if (c.tache_attente) fi.taches.push_back(tache_en_attente());
    });
    PRETE.poser(Pret{{"1.7.0", "", ""}, "x"});
    // Read before the thread starts, so that any later sleep must be its own.
    const auto avant = horloge->sommeils();
    // moment_calme blocks until it can install or the slot is empty, so it needs a thread of its
    // own.
    std::thread fil([&] { moment_calme(*app); });
    if (c.calme) {
      fil.join();
      EXPECT_FALSE(version_prete()) << c.nom;
    } else {
      // A new sleep shows that the thread looked, found something in the way and kept the package.
      EXPECT_TRUE(essai::attendre([&] { return horloge->sommeils() > avant; })) << c.nom;
      EXPECT_EQ(version_prete(), "1.7.0") << c.nom;
      // Empty the slot first, then wake the thread. The other way round it could find the package
      // still there, sleep again and leave join() waiting for good.
      PRETE.prendre();
      horloge->avancer(30s);
      fil.join();
    }
  }
}

// Needs only a home folder in the sandbox, with neither app nor service double.
class JournalDeLive : public essai::BacASable {};

TEST_F(JournalDeLive, SessionOuverte) {
  const fs::path ableton = maison / "Library/Preferences/Ableton";
  auto journal_live = [&](const std::string& version, const std::string& texte) {
    fs::create_directories(ableton / version);
    essai::BacASable::ecrire(ableton / version / "Log.txt", texte);
  };
  using G = live::EtatLive::Genre;
  // No home, and a home without the preferences folder, both give Inconnu and not an error.
  EXPECT_EQ(live::session_ouverte_sous(std::nullopt).genre, G::Inconnu);
  EXPECT_EQ(live::session_ouverte_sous(maison).genre, G::Inconnu);
  journal_live("Live 11.3", "rien\n");
  EXPECT_EQ(live::session_ouverte_sous(maison).genre, G::Inconnu);
  // The last line naming a set outside the defaults.
  journal_live("Live 11.3",
               "a Loading document \"/m/A.als\"\r\nb Loading document \"/m/B.als\"\n"
               "c Loading document \"/u/User Library/Defaults/Template.als\"\nd Loading document \"/m/sans-fin\n");
  // B wins: the Template line lies under Defaults and the last one has no closing quote. The first
  // line also shows that a CRLF ending is accepted.
  EXPECT_EQ(live::session_ouverte_sous(maison), (live::EtatLive{G::Ouvert, "/m/B.als"}));
  // A line more than 1 MiB before the end is not read.
  journal_live("Live 11.3", "Loading document \"/m/Vieux.als\"\n" + std::string(1 << 20, 'x') + "\n");
  // The filler and its newline take 1,048,577 bytes, so the line naming the set lies wholly
  // outside the last MiB.
  EXPECT_EQ(live::session_ouverte_sous(maison).genre, G::Inconnu);
  // Two versions: the one modified last.
  journal_live("Live 12.0", "Loading document \"/m/Douze.als\"\n");
  journal_live("Live 11.3", "Loading document \"/m/Onze.als\"\n");
  const auto t = fs::last_write_time(ableton / "Live 11.3/Log.txt");
  // Sets the times explicitly, because two files written in quick succession may carry the same
  // one.
  fs::last_write_time(ableton / "Live 12.0/Log.txt", t + 10s);
  EXPECT_EQ(live::session_ouverte_sous(maison).chemin, "/m/Douze.als");
  // Equal times: the later one in listing order.
  fs::last_write_time(ableton / "Live 11.3/Log.txt", t + 10s);
  // Directory order is unspecified, so the expected winner is worked out from the order seen here.
  const bool onze_apres = [&] {
    std::vector<std::string> ordre;
    for (const auto& e : fs::directory_iterator(ableton)) ordre.push_back(e.path().filename());
    return ordre.back() == "Live 11.3";
  }();
  EXPECT_EQ(live::session_ouverte_sous(maison).chemin, onze_apres ? "/m/Onze.als" : "/m/Douze.als");
}

}  // namespace
}  // namespace vrix::maj
