#include "app/taches_lancement.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "miroir/etat.hpp"
#include "service/commun.hpp"
#include "noyau/appli.hpp"
#include "service/fichiers.hpp"
#include "service/fond.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;

// When each run of a row started and how many ran at once, on the test's clock.
struct Releve {
  std::mutex verrou;
  std::vector<Duree> debuts;
  int en_cours = 0;
  int au_plus = 0;
  std::string fil;

  void commencer(Duree quand) {
    std::lock_guard l(verrou);
    debuts.push_back(quand);
    au_plus = std::max(au_plus, ++en_cours);
  }
  void finir() {
    std::lock_guard l(verrou);
    --en_cours;
  }
  std::size_t runs() {
    std::lock_guard l(verrou);
    return debuts.size();
  }
};

class Planification : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    depart = horloge->instant();
  }
  Duree maintenant() const { return horloge->instant() - depart; }

  // A coroutine body that runs `duree` on the clock, then gives `rendue`.
  CorpsAsync corps(std::shared_ptr<Releve> r, Duree duree, std::optional<Duree> rendue = std::nullopt) {
    return [this, r, duree, rendue](Appli& a) -> asio::awaitable<std::optional<Duree>> {
      r->commencer(maintenant());
      if (duree > Duree::zero()) co_await a.horloge().attendre(duree);
      r->finir();
      co_return rendue;
    };
  }
  // Moves the clock, then waits until the rows woken have gone back to waiting.
  void avancer(Duree d, std::size_t attentes = 1) {
    horloge->avancer(d);
    ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == attentes; }, 5s)) << horloge->en_attente();
  }

  plateforme::Horloge::instant_t depart;
};

TEST_F(Planification, PremierDelaiPuisLaPeriodeApresLaFinDeChaqueTour) {
  auto r = std::make_shared<Releve>();
  ASSERT_TRUE(lancer_rangee(*app, {1, "essai", Lieu::Principal, 10s, Repetition::Periode, 30s, {}, corps(r, 5s)}, {}));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  avancer(9s);
  EXPECT_EQ(r->runs(), 0u);
  avancer(1s);  // starts, then waits its 5 s
  ASSERT_TRUE(essai::attendre([&] { return r->runs() == 1; }));
  avancer(5s);  // ends; the period counts from here
  avancer(29s);
  EXPECT_EQ(r->runs(), 1u);
  avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return r->runs() == 2; }));
  std::lock_guard l(r->verrou);
  EXPECT_EQ(r->debuts, (std::vector<Duree>{10s, 45s}));
}

TEST_F(Planification, DeuxToursDUneRangeeNeSeChevauchentJamais) {
  auto r = std::make_shared<Releve>();
  ASSERT_TRUE(lancer_rangee(*app, {1, "essai", Lieu::Principal, 0s, Repetition::Periode, 1s, {}, corps(r, 10s)}, {}));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  for (int i = 0; i < 40; ++i) avancer(1s);
  EXPECT_EQ(r->runs(), 4u);  // at 0, 11, 22 and 33 s
  std::lock_guard l(r->verrou);
  EXPECT_EQ(r->au_plus, 1);
}

TEST_F(Planification, UneFoisBouclePropreEtPeriodeRendue) {
  auto une = std::make_shared<Releve>();
  auto boucle = std::make_shared<Releve>();
  auto rendue = std::make_shared<Releve>();
  ASSERT_TRUE(lancer_rangee(*app, {1, "une", Lieu::Principal, 2s, Repetition::UneFois, 5s, {}, corps(une, 0s, 1s)}, {}));
  ASSERT_TRUE(lancer_rangee(*app, {2, "boucle", Lieu::Principal, 0s, Repetition::BouclePropre, 5s, {}, corps(boucle, 0s)}, {}));
  ASSERT_TRUE(
      lancer_rangee(*app, {3, "rendue", Lieu::Principal, 0s, Repetition::PeriodeRendue, 60s, {}, corps(rendue, 0s, 7s)}, {}));
  // The run gives none: the row's own period.
  ASSERT_TRUE(lancer_rangee(*app, {4, "defaut", Lieu::Principal, 0s, Repetition::PeriodeRendue, 60s, {}, corps(rendue, 0s)}, {}));
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 3; }));
  for (int s = 1; s <= 60; ++s) avancer(1s, s < 2 ? 3 : 2);
  EXPECT_EQ(une->runs(), 1u);
  EXPECT_EQ(boucle->runs(), 1u);
  std::lock_guard l(rendue->verrou);
  std::ranges::sort(rendue->debuts);
  // Every 7 s for the first row; at 0 and 60 s for the second.
  EXPECT_EQ(rendue->debuts, (std::vector<Duree>{0s, 0s, 7s, 14s, 21s, 28s, 35s, 42s, 49s, 56s, 60s}));
}

TEST_F(Planification, UnTourQuiLanceUneExceptionEstUnePaniqueLaRangeePeriodiqueGardeSonRythme) {
  // Each throwing body counts its rounds, then throws.
  struct Boum {
    std::atomic<int> tours{0};
  };
  auto periodique = std::make_shared<Boum>();
  auto une = std::make_shared<Boum>();
  auto lance = [](std::shared_ptr<Boum> b) {
    return CorpsAsync([b](Appli&) -> asio::awaitable<std::optional<Duree>> {
      ++b->tours;
      throw std::runtime_error("en miettes");
      co_return std::nullopt;
    });
  };
  auto r = std::make_shared<Releve>();
  ASSERT_TRUE(
      lancer_rangee(*app, {1, "essai::boum", Lieu::Principal, 1s, Repetition::Periode, 10s, {}, lance(periodique)}, {}));
  // A one-shot row keeps the old rule: its exception ends it.
  ASSERT_TRUE(lancer_rangee(*app, {2, "essai::une", Lieu::Principal, 1s, Repetition::UneFois, {}, {}, lance(une)}, {}));
  ASSERT_TRUE(lancer_rangee(*app, {3, "essai", Lieu::Principal, 0s, Repetition::Periode, 10s, {}, corps(r, 0s)}, {}));
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 3; }));
  avancer(1s, 2);
  for (int i = 0; i < 3; ++i) avancer(10s, 2);
  EXPECT_EQ(periodique->tours.load(), 4);  // at 1, 11, 21 and 31 s
  EXPECT_EQ(une->tours.load(), 1);
  EXPECT_EQ(r->runs(), 4u);
  const auto compter = [&](std::string_view ligne) {
    const std::string journal = lire(donnees() / "journal.txt");
    std::size_t n = 0;
    for (auto p = journal.find(ligne); p != std::string::npos; p = journal.find(ligne, p + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(essai::attendre([&] { return compter("panique : essai::boum : en miettes") == 4; }));
  EXPECT_EQ(compter("panique : essai::une : en miettes"), 1u);
}

std::string nom_du_fil() {
  char nom[32] = {};
  pthread_getname_np(pthread_self(), nom, sizeof nom);
  return nom;
}

TEST_F(Planification, LesLieux) {
  // A plain function on the main runtime runs on the blocking pool, never on a worker.
  auto simple = std::make_shared<Releve>();
  ASSERT_TRUE(lancer_rangee(*app,
                            {1, "simple", Lieu::Principal, 0s, Repetition::UneFois, 0s, {},
                             CorpsSimple([simple](Appli&) -> std::optional<Duree> {
                               simple->fil = nom_du_fil();
                               simple->commencer({});
                               return std::nullopt;
                             })},
                            {}));
  ASSERT_TRUE(essai::attendre([&] { return simple->runs() == 1; }));
  EXPECT_EQ(simple->fil, "vrix-bloquant");

  // A dedicated thread sleeps on the clock between runs; its second run
  // throws, a panic of that run alone: the row keeps its period.
  auto fil = std::make_shared<Releve>();
  auto corps_fil = CorpsSimple([this, fil](Appli&) -> std::optional<Duree> {
    fil->commencer(maintenant());
    fil->finir();
    if (fil->runs() == 2) throw std::runtime_error("fin");
    return std::nullopt;
  });
  ASSERT_TRUE(lancer_rangee(*app, {2, "fil", Lieu::Fil, 3s, Repetition::Periode, 3s, {}, corps_fil}, {}));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(3s);
  // A sleeping thread leaves the count only once awake: wait for its next sleep.
  ASSERT_TRUE(essai::attendre([&] { return fil->runs() == 1 && horloge->en_attente() == 1; }));
  horloge->avancer(3s);
  ASSERT_TRUE(essai::attendre([&] { return lire(donnees() / "journal.txt").find("panique : fil : fin") != std::string::npos; }));
  ASSERT_TRUE(essai::attendre([&] { return fil->runs() == 2 && horloge->en_attente() == 1; }));
  horloge->avancer(3s);
  ASSERT_TRUE(essai::attendre([&] { return fil->runs() == 3 && horloge->en_attente() == 1; }));
  {
    std::lock_guard l(fil->verrou);
    EXPECT_EQ(fil->debuts, (std::vector<Duree>{3s, 6s, 9s}));
  }

  // The blocking pool, once.
  auto bloquant = std::make_shared<Releve>();
  ASSERT_TRUE(lancer_rangee(*app,
                            {3, "bloquant", Lieu::Bloquant, 0s, Repetition::UneFois, 0s, {},
                             CorpsSimple([bloquant](Appli&) -> std::optional<Duree> {
                               bloquant->commencer({});
                               return std::nullopt;
                             })},
                            {}));
  ASSERT_TRUE(essai::attendre([&] { return bloquant->runs() == 1; }));

  // The background runtime through its starter; none, and the row does not start.
  auto fond = std::make_shared<Releve>();
  const Rangee au_fond{4, "fond", Lieu::Fond, 0s, Repetition::UneFois, 0s, {}, corps(fond, 0s)};
  EXPECT_FALSE(lancer_rangee(*app, au_fond, {}));
  std::vector<std::string> confiees;
  LanceurFond lanceur = [&](std::string nom, std::function<asio::awaitable<void>()> tache) {
    confiees.push_back(nom);
    asio::co_spawn(app->executeur(), tache(), asio::detached);
  };
  ASSERT_TRUE(lancer_rangee(*app, au_fond, lanceur));
  EXPECT_EQ(confiees, std::vector<std::string>{"fond"});
  ASSERT_TRUE(essai::attendre([&] { return fond->runs() == 1; }));

  // A condition that says no.
  auto jamais = std::make_shared<Releve>();
  EXPECT_FALSE(lancer_rangee(
      *app, {5, "jamais", Lieu::Principal, 0s, Repetition::UneFois, 0s, [](Appli&) { return false; }, corps(jamais, 0s)},
      {}));
  // A coroutine has no place on a plain thread.
  EXPECT_THROW(lancer_rangee(*app, {6, "faux", Lieu::Fil, 0s, Repetition::UneFois, 0s, {}, corps(jamais, 0s)}, {}),
               std::logic_error);
  EXPECT_EQ(jamais->runs(), 0u);
  // The thread's row still sleeps on the clock: it leaves when it wakes.
  arreter_fils(*app);
}

// The Live watch loops by itself, 3 s apart from the first; stopping the rows
// never waits on it while it sleeps between cycles.
TEST_F(Planification, LeGuetDeLiveToutesLesTroisSecondesEtSArreteEnDormant) {
  const auto& table = taches_lancement();
  const auto r13 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 13; });
  ASSERT_NE(r13, table.end());
  EXPECT_EQ(r13->nom, "ableton::guetter_live");
  EXPECT_EQ(r13->lieu, Lieu::Fil);
  EXPECT_EQ(r13->premier, Duree(3s));
  EXPECT_EQ(r13->repetition, Repetition::BouclePropre);
  // Each cycle reads the process list: count the cycles through it.
  processus->poser_processus(std::nullopt);
  ASSERT_TRUE(lancer_rangee(*app, *r13, {}));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  const auto sommeils = horloge->sommeils();
  horloge->avancer(3s);
  // A cycle, then the next sleep.
  ASSERT_TRUE(essai::attendre([&] { return horloge->sommeils() > sommeils && horloge->en_attente() == 1; }));
  std::atomic<bool> arrete{false};
  std::thread arret([&] {
    arreter_fils(*app);
    arrete = true;
  });
  EXPECT_TRUE(essai::attendre([&] { return arrete.load(); }, 2s));
  horloge->avancer(3s);
  arret.join();
}

// The mirror task is scheduled 20 s after launch, and only for an active folder.
TEST_F(Planification, LaBoucleDuMiroirVingtSecondesApresLeLancement) {
  const auto& table = taches_lancement();
  const auto r3 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 3; });
  ASSERT_NE(r3, table.end());
  miroir::boucle_prevue = false;
  ASSERT_TRUE(lancer_rangee(*app, *r3, lanceur_fond(*app)));
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 0 && !miroir::boucle_prevue; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(miroir::boucle_prevue);

  miroir::Etat e;
  e.org = "0e0e0000-0000-4000-8000-0000000000a0";
  e.racine = (maison / "Musique").string();
  e.actif = true;
  miroir::ecrire_etat(*app, e);
  ASSERT_TRUE(lancer_rangee(*app, *r3, lanceur_fond(*app)));
  ASSERT_TRUE(essai::attendre([] { return miroir::boucle_prevue.load(); }));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(19s);
  EXPECT_EQ(lire(donnees() / "journal.txt").find("miroir 0e0e0000-0000-4000-8000-0000000000a0"), std::string::npos);
  horloge->avancer(1s);
  // Its activity follows no folder here: the first pass pauses for good.
  EXPECT_TRUE(essai::attendre([&] { return !miroir::boucle_prevue; }));
  EXPECT_NE(lire(donnees() / "journal.txt").find("miroir 0e0e0000-0000-4000-8000-0000000000a0 : pause (l'activité ne suit pas"), std::string::npos);
}

TEST_F(Planification, LeLanceurDeFondConfieAuRuntimeDeFond) {
  std::atomic<int> de_fond{-1};
  const Rangee au_fond{4, "fond", Lieu::Fond, 0s, Repetition::UneFois, 0s, {},
                       CorpsAsync([&de_fond](Appli&) -> asio::awaitable<std::optional<Duree>> {
                         de_fond = fond::est_fil_de_fond() ? 1 : 0;
                         co_return std::nullopt;
                       })};
  ASSERT_TRUE(lancer_rangee(*app, au_fond, lanceur_fond(*app)));
  ASSERT_TRUE(essai::attendre([&] { return de_fond != -1; }));
  EXPECT_EQ(de_fond, 1);
}

TEST_F(Planification, LaSessionPartageeAvecLExtensionLaBibliothequeSansElle) {
  const auto& table = taches_lancement();
  const auto r27 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 27; });
  ASSERT_NE(r27, table.end());
  // The test binary is not in a bundle holding the Finder extension.
  ASSERT_FALSE(fichiers::extension_finder());
  EXPECT_FALSE(lancer_rangee(*app, *r27, lanceur_fond(*app)));
  // Exactly one of the two: without the extension, the library follows the
  // site on the background runtime, 120 s after launch then 300 s after each run.
  const auto r28 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 28; });
  ASSERT_NE(r28, table.end());
  EXPECT_EQ(r28->nom, "main::tache_bibliotheque");
  EXPECT_EQ(r28->lieu, Lieu::Fond);
  EXPECT_EQ(r28->premier, 120s);
  EXPECT_EQ(r28->repetition, Repetition::Periode);
  EXPECT_EQ(r28->periode, 300s);
  ASSERT_TRUE(r28->condition);
  EXPECT_TRUE(r28->condition(*app));
  EXPECT_FALSE(r27->condition(*app));
  // Placed in a bundle that holds it: the session round, which exports the
  // library, and not the follow-up alone.
  const fs::path paquet = racine / "Vrix.app";
  fs::create_directories(paquet / "Contents" / "PlugIns" / "Vrix Fichiers.appex");
  app->gerer(fichiers::Paquet{paquet});
  EXPECT_TRUE(r27->condition(*app));
  EXPECT_FALSE(r28->condition(*app));
  const auto r29 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 29; });
  ASSERT_NE(r29, table.end());
  EXPECT_EQ(r29->premier, 20s);
  EXPECT_EQ(r29->periode, 280s);
}

// Row 27's round hands the Finder's deposits to the deposit pass: an item
// dropped into a folder handed over earlier lands in it, and the round is told.
TEST_F(Planification, LaSessionPartageePasseLesDepotsDuFinder) {
  const auto appels = appels_finder(*app);
  ASSERT_TRUE(appels.traiter_depots);
  ASSERT_TRUE(appels.ecrire_arbre);
  const std::string org = "0d5e0000-0000-4000-8000-00000000007b";
  const std::string uuid = "7B000000-0000-4000-8000-000000000001";
  const fs::path conteneur = *fichiers::conteneur_partage();
  const fs::path depot = conteneur / "depot" / org;
  const fs::path projet = maison / "VRIX/Nord/En cours/Beat";
  fs::create_directories(projet);
  ecrire(conteneur / "bibliotheque.json",
         nlohmann::json{{"activites", {{{"org", org}, {"nom", "Nord"}, {"studio", false}}}}}.dump());
  ecrire(depot / "remis.json",
         nlohmann::json{{"n:P", {{"chemin", projet.string()}, {"projet", "p1"}, {"quand", commun::maintenant(*app)}}}}
             .dump());
  ecrire(depot / uuid, "prise");
  ecrire(depot / (uuid + ".json"), R"({"parent":"n:P","nom":"prise.wav","dossier":false})");
  auto f = asio::co_spawn(app->executeur(), appels.traiter_depots(), asio::use_future);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(lire(projet / "prise.wav"), "prise");
  EXPECT_FALSE(fs::exists(depot / (uuid + ".json")));
}

// The site follow-up on the main runtime: 45 s after launch, then 30 s after
// the end of each round.
TEST(TachesLancement, LeSuiviDuSiteA45SPuis30SApresChaqueTour) {
  const auto& table = taches_lancement();
  const auto r5 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 5; });
  ASSERT_NE(r5, table.end());
  EXPECT_EQ(r5->nom, "suivi_site::boucle");
  EXPECT_EQ(r5->lieu, Lieu::Principal);
  EXPECT_EQ(r5->premier, 45s);
  EXPECT_EQ(r5->repetition, Repetition::Periode);
  EXPECT_EQ(r5->periode, 30s);
  EXPECT_FALSE(r5->condition);
}

// The storage pass 600 s after launch, then 21,600 s after the end of each one;
// the first is a dry run, the next read the requests.
TEST_F(Planification, LaPasseDeStockageA600SPuisToutesLesSixHeures) {
  const auto& table = taches_lancement();
  const auto r24 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 24; });
  ASSERT_NE(r24, table.end());
  EXPECT_EQ(r24->lieu, Lieu::Fond);
  LanceurFond ici = [&](std::string, std::function<asio::awaitable<void>()> tache) {
    asio::co_spawn(app->executeur(), tache(), asio::detached);
  };
  ASSERT_TRUE(lancer_rangee(*app, *r24, ici));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  const auto journal = [&] { return fichiers::lire_tout(donnees() / "journal.txt").value_or(""); };
  avancer(599s);
  EXPECT_EQ(journal().find("stockage"), std::string::npos);
  avancer(1s);
  EXPECT_NE(journal().find("stockage, à blanc : 0 projet(s) sur 0"), std::string::npos) << journal();
  ecrire(donnees() / "stockage-commande.json", R"({"projets":["x"]})");
  avancer(21599s);
  EXPECT_EQ(journal().find("stockage, demande"), std::string::npos);
  avancer(1s);
  EXPECT_NE(journal().find("stockage, demande : x sans dossier sur ce poste"), std::string::npos) << journal();
}

// Live projects get their information 90 s after launch, and only once.
TEST_F(Planification, LaReparationDesProjetsLiveA90SUneSeuleFois) {
  const auto& table = taches_lancement();
  const auto r23 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 23; });
  ASSERT_NE(r23, table.end());
  EXPECT_EQ(r23->lieu, Lieu::Fond);
  miroir::Etat e;
  e.org = "0e0e0000-0000-4000-8000-0000000000a1";
  e.racine = (maison / "Musique").string();
  miroir::ecrire_etat(*app, e);
  ecrire(maison / "Musique" / "Beat" / "Beat.als", "x");
  LanceurFond ici = [&](std::string, std::function<asio::awaitable<void>()> tache) {
    asio::co_spawn(app->executeur(), tache(), asio::detached);
  };
  ASSERT_TRUE(lancer_rangee(*app, *r23, ici));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  const fs::path marqueur = donnees() / "infos-ableton-1110.json";
  horloge->avancer(89s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(marqueur));
  EXPECT_FALSE(fs::exists(maison / "Musique" / "Beat" / "Ableton Project Info"));
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return fs::exists(marqueur); }));
  EXPECT_TRUE(fs::exists(maison / "Musique" / "Beat" / "Ableton Project Info" / "Project8_1.cfg"));
  // Done: nothing of it waits on the clock any more.
  EXPECT_TRUE(essai::attendre([&] { return horloge->en_attente() == 0; }));
}

// The two one-time passes run once on the background runtime: the library
// freeing 180 s after launch, the title repair 240 s after.
TEST(TachesLancement, LesDeuxPassesUniquesAuFond) {
  const auto& table = taches_lancement();
  for (const auto& [numero, nom, premier] : {std::tuple{25, "main::tache_liberation", 180s},
                                            std::tuple{26, "titres::retirer_project", 240s}}) {
    const auto r = std::find_if(table.begin(), table.end(), [n = numero](const Rangee& x) { return x.numero == n; });
    ASSERT_NE(r, table.end()) << numero;
    EXPECT_EQ(r->nom, nom);
    EXPECT_EQ(r->lieu, Lieu::Fond);
    EXPECT_EQ(r->premier, premier);
    EXPECT_EQ(r->repetition, Repetition::UneFois);
    EXPECT_FALSE(r->condition);
  }
}

// The library's integration comes back every minute from launch; the
// export clean-up waits for a session itself; the site-trash dry run once at 240 s.
TEST(TachesLancement, LIntegrationEtLesNettoyagesDeLaBibliotheque) {
  const auto& table = taches_lancement();
  for (const auto& [numero, nom, premier, repetition] :
       {std::tuple{9, "bibliotheque::integrer", 0s, Repetition::Periode},
        std::tuple{10, "bibliotheque::passe_corbeille", 0s, Repetition::UneFois},
        std::tuple{20, "bibliotheque::corbeille_a_blanc", 240s, Repetition::UneFois}}) {
    const auto r = std::find_if(table.begin(), table.end(), [n = numero](const Rangee& x) { return x.numero == n; });
    ASSERT_NE(r, table.end()) << numero;
    EXPECT_EQ(r->nom, nom);
    EXPECT_EQ(r->lieu, Lieu::Fond);
    EXPECT_EQ(r->premier, premier);
    EXPECT_EQ(r->repetition, repetition);
    if (repetition == Repetition::Periode) {
      EXPECT_EQ(r->periode, 60s);
    }
    EXPECT_FALSE(r->condition);
  }
}

TEST(TachesLancement, LesSonsVerifiesUneFoisSurLePoolBloquant) {
  const auto& table = taches_lancement();
  const auto r = std::find_if(table.begin(), table.end(), [](const Rangee& x) { return x.numero == 7; });
  ASSERT_NE(r, table.end());
  EXPECT_EQ(r->nom, "bibliotheque::verifier_sons");
  EXPECT_EQ(r->lieu, Lieu::Bloquant);
  EXPECT_EQ(r->premier, 0s);
  EXPECT_EQ(r->repetition, Repetition::UneFois);
  EXPECT_FALSE(r->condition);
}

TEST(TachesLancement, DansLOrdreDeDemarrage) {
  int precedent = 0;
  for (const auto& r : taches_lancement()) {
    EXPECT_GT(r.numero, precedent) << r.nom;
    precedent = r.numero;
  }
}

}  // namespace
}  // namespace vrix::main
