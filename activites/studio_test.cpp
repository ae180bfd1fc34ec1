/*
 * Exercises the snapshot of known files, the upload batches, project creation and the idle gate
 * against a service double and a clock that the tests move by hand. Coroutines are carried to
 * their end by `mener`, or spawned with a future when the steps in between matter. A batch changes
 * the fixture's config, access and line in place, and the assertions compare these with the stored
 * settings, the journal and the requests the double saw. The update slot, the install flag and the
 * upload pause are globals, so the fixtures put them back after each test.
 */
#include "activites/studio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "envois/file.hpp"
#include "noyau/mise_a_jour.hpp"
#include "service/acces.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/double/double_service.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"

namespace vrix::studio {
namespace {

using namespace std::chrono_literals;
using essai::PROJET_ENVOI;
using essai::double_service::Panne;
using nlohmann::json;

// ---- The snapshot of known files ------------------------------------------------

class ConnusStudio : public essai::AppliEssai {
 protected:
  // Counts the reads of each source.
  SourcesConnus sondes() {
    // The order matters: the registry's source first, then the index of facts. Both capture the
    // fixture, so the result must not outlive the test.
    return {[this](Appli&) {
              ++registres;
              return std::make_shared<const registre::Registre>();
            },
            [this](Appli&) {
              ++index;
              return miroir::IndexDesFaits{{"/a.wav", {3, 4}}};
            }};
  }
  int registres = 0;
  int index = 0;
};

TEST_F(ConnusStudio, GardeUneMinuteLaMemeCle) {
  Connus c;
  const auto s = sondes();
  rafraichir_connus(*app, c, 5, 1, s);
  EXPECT_EQ(registres, 1);
  ASSERT_TRUE(c.pris);
  const auto pris = *c.pris;
  EXPECT_EQ(c.cle, (std::pair<std::uint64_t, std::uint64_t>{5, 1}));
  EXPECT_EQ(c.faits.at("/a.wav"), (std::pair<std::uint64_t, std::uint64_t>{3, 4}));

  horloge->avancer(60s);
  rafraichir_connus(*app, c, 5, 1, s);
  EXPECT_EQ(registres, 1);
  EXPECT_EQ(c.pris, pris);
  // At exactly 60 s the snapshot was still kept; these 500 ms make it 60.5 s old, so both sources
  // are read a second time and `pris` moves to the present instant.
  horloge->avancer(500ms);
  rafraichir_connus(*app, c, 5, 1, s);
  EXPECT_EQ(registres, 2);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(c.pris, horloge->instant());

  // A counter that moved, however fresh the snapshot.
  rafraichir_connus(*app, c, 6, 1, s);
  // The clock has not moved since the last read, so the changed key alone causes this one. The
  // next call changes only the second number, which is enough as well.
  EXPECT_EQ(registres, 3);
  rafraichir_connus(*app, c, 6, 2, s);
  EXPECT_EQ(registres, 4);
  EXPECT_EQ(c.cle, (std::pair<std::uint64_t, std::uint64_t>{6, 2}));
}

TEST_F(ConnusStudio, LuDansLeRegistreEtLeJournalDesFaits) {
  miroir::noter_fait(*app, "/Studio/Ana/a.wav", 12, 1'600'000'000, "f1");
  Connus c;
  // No sources are passed, so the default ones read what noter_fait has just written. The pair
  // kept for a path is its size, then its modification time.
  rafraichir_connus(*app, c, 0, 0);
  ASSERT_TRUE(c.registre);
  EXPECT_EQ(c.faits.at("/Studio/Ana/a.wav"), (std::pair<std::uint64_t, std::uint64_t>{12, 1'600'000'000}));
}

// ---- Upload batches -------------------------------------------------------------------

class LotStudio : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    config.racine = (racine / "projets").string();
    config.actif = true;
    // Placed by hand, read by the pass, which hands its copy to the batches.
    ecrire(donnees() / "studio-artists.json", texte_config(config));
    // Made-up values that act as markers: a test sees that a batch replaced the access when
    // `jeton` and `base` no longer hold them.
    acces = {"https://base", "cle", "ancien", 0};
    ligne = etat_montee::nouvelle_ligne((racine / "projets" / "Ana" / "Song Project").string(), PROJET_ENVOI);
  }
  void TearDown() override {
    // Left in place, a ready update or a raised install flag would make the batches of a later
    // test wait.
    maj::PRETE.prendre();
    maj::INSTALLATION_EN_ATTENTE = false;
    EnvoiEssai::TearDown();
  }

  // A file of Ana's song, counted at `taille` bytes.
  FichierAMonter entree(const std::string& nom, std::optional<std::uint64_t> taille = std::nullopt) {
    // `taille` changes only the size that is announced, never the file: "gros.wav" counts for
    // 15'200'000'000 bytes while its content on disk is 19 characters long.
    const std::string contenu = "contenu de " + nom;
    const fs::path chemin = fichier("Ana/Song Project/" + nom, contenu);
    FichierAMonter e;
    e.fichier = {.chemin = chemin.string(),
                 .place = "Ana",
                 .nom_du_projet = "Song Project",
                 .sous_dossiers = {},
                 .nom = nom,
                 .nature = "piste",
                 .taille = taille.value_or(contenu.size()),
                 .modifie = 1'600'000'000,
                 .sans_donnees = false};
    e.projet = PROJET_ENVOI;
    return e;
  }
  void monter(std::vector<FichierAMonter> lot) {
    // monter_lot takes the batch by reference and empties it, failures included; `lot` is a copy,
    // so the caller's own vector is untouched.
    mener(monter_lot(PROJET_ENVOI, *app, lot, config, acces, ligne));
    EXPECT_TRUE(lot.empty());
  }
  std::vector<essai::double_service::RequeteVue> depots() const {
    std::vector<essai::double_service::RequeteVue> r;
    // Other requests to the double are left out, so that they cannot weigh on the count of
    // simultaneous uploads.
    for (auto& v : d->journal())
      if (v.chemin.starts_with("/api/depot/")) r.push_back(std::move(v));
    return r;
  }
  std::size_t fois(std::string_view morceau) const { return essai::occurrences(journal_appli(), morceau); }
  std::optional<Config> enregistree() { return lire_config(*app); }

  Config config;
  miroir::Acces acces;
  etat_montee::Ligne ligne;
};

TEST_F(LotStudio, QuatreFichiersEnsembleJamaisPlusDeTroisRequetes) {
  Panne lente;
  lente.chemin = "/api/depot/.*";
  // Slow answers make the uploads overlap. The peak of exactly 3 then proves two things: the limit
  // holds, and the files do not go one by one, which would give 1.
  lente.delai = 150ms;
  lente.fois = -1;
  d->ajouter_panne(lente);
  std::vector<FichierAMonter> lot = {entree("a.wav"), entree("b.wav"), entree("c.wav"), entree("d.wav")};
  const auto premier = lot[0];
  monter(lot);

  EXPECT_EQ(essai::double_service::simultanees_max(depots()), 3u);
  EXPECT_EQ(config.fichiers_montes, 4u);
  // Multiplying one size by four works because the names have the same length: "contenu de a.wav"
  // is 16 bytes, so 64 in all.
  EXPECT_EQ(config.octets_montes, 4 * premier.fichier.taille);
  EXPECT_EQ(config.erreurs, 0u);
  EXPECT_EQ(ligne.montes, 4u);
  EXPECT_EQ(ligne.octets_montes, 4 * premier.fichier.taille);
  const auto faits = miroir::index_des_faits(*app);
  EXPECT_EQ(faits.size(), 4u);
  EXPECT_EQ(faits.at(premier.fichier.chemin),
            (std::pair<std::uint64_t, std::uint64_t>{premier.fichier.taille, 1'600'000'000}));
  EXPECT_EQ(enregistree(), config);
  // No retry: the pass keeps its access.
  EXPECT_EQ(acces.jeton, "ancien");
  EXPECT_EQ(fois("pas monté"), 0u);
}

TEST_F(LotStudio, ToutEchoueLesErreursComptentEtLaFicheEstEnregistree) {
  d->interdire_projet(PROJET_ENVOI);
  // Totals left by earlier batches, to show that failures add to them: errors go from 2 to 2 + 4 =
  // 6, while the bytes and `lots` stay put and no batch line is written.
  config.octets_montes = 20'000'000'000;
  config.lots = 1;
  config.erreurs = 2;
  const auto a = entree("a.wav");
  monter({a, entree("b.wav"), entree("c.wav"), entree("d.wav")});
  EXPECT_EQ(config.erreurs, 6u);
  EXPECT_EQ(ligne.echecs, 4u);
  EXPECT_EQ(config.lots, 1u);
  EXPECT_EQ(config.fichiers_montes, 0u);
  EXPECT_TRUE(miroir::index_des_faits(*app).empty());
  EXPECT_EQ(enregistree(), config);
  // The text searched for stops after the first sentence of the refusal, without the closing
  // parenthesis, so whatever follows it is left open.
  EXPECT_EQ(fois("studio : « " + a.fichier.chemin + " » pas monté (Ce projet ne t'est pas ouvert."), 1u)
      << journal_appli();
  EXPECT_EQ(fois("pas monté ("), 4u);
  EXPECT_EQ(fois("studio : lot"), 0u);
}

TEST_F(LotStudio, UnFichierFranchitDeuxTranchesUneSeuleLigne) {
  // The line shows 512, so the free space is cut down to whole Go; rounding would give 513. The
  // bytes come to 14.9 + 15.2 = 30.1 Go, which takes `lots` from 0 to 2 with a single line naming
  // the last number.
  nuage->fixer_place_libre(512'987'654'321);
  config.octets_montes = 14'900'000'000;
  config.projets_crees = 3;
  config.erreurs = 1;
  monter({entree("gros.wav", 15'200'000'000)});
  EXPECT_EQ(config.octets_montes, 30'100'000'000u);
  EXPECT_EQ(config.lots, 2u);
  EXPECT_EQ(fois("studio : lot 2 : 30.1 Go montés, 3 projets créés, 1 erreurs, 512 Go libres"), 1u) << journal_appli();
  EXPECT_EQ(fois("studio : lot"), 1u);
  // A few more bytes cross no new threshold: no second line, yet the settings are saved again, as
  // the last check shows.
  monter({entree("petit.wav")});
  EXPECT_EQ(config.lots, 2u);
  EXPECT_EQ(fois("studio : lot"), 1u);
  EXPECT_EQ(enregistree(), config);
}

// A session that runs out during an upload: the line, 45 s, one more try,
// and after the batch a fresh access for the pass. The two texts that say it.
TEST_F(LotStudio, SessionExpireeAttenteNouvelEssaiPuisAccesRenouvele) {
  struct Cas {
    std::string nom;
    std::vector<int> statuts;
    std::optional<std::string> corps;
  };
  // In the second case the status is 403, so only the "(401" in the text can mark the session as
  // expired. The first case sees three refused requests before the wait, the second just one.
  const std::vector<Cas> cas = {
      {"la session a expiré", {401, 401, 401}, std::nullopt},
      {"un texte qui dit (401", {403}, R"j({"error":"jeton refusé (401)"})j"},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ++n;
    acces.jeton = "ancien";
    // The callback shares ownership of the vector, so it stays valid however long the double keeps
    // the fault. A new one per case keeps the instants apart.
    auto instants = std::make_shared<std::vector<std::int64_t>>();
    Panne refus;
    refus.methode = "POST";
    refus.chemin = "/api/depot/[^/]+/init";
    refus.statuts = c.statuts;
    refus.corps_donne = c.corps;
    refus.pendant = [this, instants] { instants->push_back(secondes()); };
    d->ajouter_panne(refus);
    // Has neither status nor body, so it refuses nothing: it only notes when the retry sends its
    // init. Without it, the 45 s could not be measured.
    Panne suivante = refus;
    suivante.statuts = {};
    suivante.corps_donne.reset();
    suivante.fois = 1;
    d->ajouter_panne(suivante);

    monter({entree("s" + std::to_string(n) + ".wav")});
    ASSERT_EQ(instants->size(), c.statuts.size() + 1);
    // Compares the retry with the last refusal: entries 3 and 2 in the first case, 1 and 0 in the
    // second.
    EXPECT_EQ(instants->back() - (*instants)[c.statuts.size() - 1], 45);
    // The journal and the config live through both cases, so the expected totals grow with `n`.
    EXPECT_EQ(fois(std::string(LIGNE_SESSION)), static_cast<std::size_t>(n));
    EXPECT_EQ(config.fichiers_montes, static_cast<std::uint64_t>(n));
    EXPECT_EQ(config.erreurs, 0u);
    EXPECT_NE(acces.jeton, "ancien");
    EXPECT_NE(acces.base, "https://base");
  }
}

// Without a session for the retry: the file fails, and the pass keeps its access, silently.
TEST_F(LotStudio, SansSessionLAccesResteLAncien) {
  Panne refus;
  refus.methode = "POST";
  refus.chemin = "/api/depot/[^/]+/init";
  refus.statuts = {403};
  refus.corps_donne = R"j({"error":"(401)"})j";
  // Signing out during the request lets the first attempt start with a session and leaves the
  // retry without one.
  refus.pendant = [this] { deconnecter(); };
  d->ajouter_panne(refus);
  monter({entree("a.wav")});
  EXPECT_EQ(acces.jeton, "ancien");
  EXPECT_EQ(config.erreurs, 1u);
  EXPECT_EQ(fois(std::string(LIGNE_SESSION)), 1u);
  EXPECT_EQ(fois("pas monté (session expirée : reconnecte-toi dans la fenêtre VRIX)"), 1u) << journal_appli();
}

// A ready update is given two minutes once per version; an install on its way goes first.
TEST_F(LotStudio, LaMiseAJourPasseDAbord) {
  const auto duree = [&] {
    const auto avant = secondes();
    // The batch is empty, so the time that passes is purely the wait granted to the update.
    monter({});
    return secondes() - avant;
  };
  maj::PRETE.poser(maj::Pret{{"1.7.0", "", ""}, "x"});
  EXPECT_EQ(duree(), 120);
  // The slot still holds 1.7.0 here: the wait depends on the version already served, not on the
  // slot being full. 1.7.1 therefore earns a new 120 s.
  EXPECT_EQ(duree(), 0);
  maj::PRETE.poser(maj::Pret{{"1.7.1", "", ""}, "x"});
  EXPECT_EQ(duree(), 120);
  EXPECT_EQ(enregistree(), config);

  // The slot emptied during the waits: the batch goes at the next look.
  maj::PRETE.poser(maj::Pret{{"1.7.2", "", ""}, "x"});
  std::vector<FichierAMonter> lot;
  const auto avant = secondes();
  auto f = asio::co_spawn(app->executeur(), monter_lot(PROJET_ENVOI, *app, lot, config, acces, ligne),
                          asio::use_future);
  // The clock may only move once the batch is waiting on it; time advanced earlier would not count
  // for that wait.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(15s);
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 1; }));
  // Emptied at 15 s, the slot frees the batch at 30 s instead of 120 s.
  maj::PRETE.prendre();
  horloge->avancer(15s);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(secondes() - avant, 30);

  // The install flag: 5 s steps until it is cleared.
  maj::INSTALLATION_EN_ATTENTE = true;
  const auto debut = secondes();
  auto g = asio::co_spawn(app->executeur(), monter_lot(PROJET_ENVOI, *app, lot, config, acces, ligne),
                          asio::use_future);
  // Three steps pass with the flag up and the batch still waiting; the fourth, after the flag is
  // cleared, lets it go: 4 × 5 s = 20 s.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 1; }));
    horloge->avancer(5s);
  }
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 1; }));
  EXPECT_NE(g.wait_for(0s), std::future_status::ready);
  maj::INSTALLATION_EN_ATTENTE = false;
  horloge->avancer(5s);
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(secondes() - debut, 20);
}

// The pass's project creation is the site's own, answer for answer.
TEST_F(LotStudio, CreerUnProjetCommeLeSite) {
  // A real access is needed here, since the fixture's own one holds a made-up base.
  auto a = mener(miroir::acces(*app));
  ASSERT_TRUE(a) << a.error();
  auto id = mener(creer_projet(*app, *a, "Song", "0e0e0000-0000-4000-8000-0000000000a1"));
  ASSERT_TRUE(id) << id.error();
  const auto projets = d->base().lire("projects");
  ASSERT_EQ(projets.size(), 1u);
  EXPECT_EQ(projets[0]["id"], *id);
  EXPECT_EQ(projets[0]["title"], "Song");
  // The same title and arguments again: the answer is the site's refusal.
  auto encore = mener(creer_projet(*app, *a, "Song", "0e0e0000-0000-4000-8000-0000000000a1"));
  ASSERT_FALSE(encore);
  EXPECT_EQ(encore.error(),
            "« Song » existe déjà sur VRIX : relie ce dossier au projet, ou renomme-le pour en faire un autre.");
}

// ---- The idle gate ----------------------------------------------------------------------

class ReposStudio : public essai::AppliEssai {
 protected:
  void TearDown() override {
    // The pause is global and a failed assertion can leave it raised.
    envois::suspendu = false;
    AppliEssai::TearDown();
  }
};

TEST_F(ReposStudio, LaPorteSOuvreQuandLUtilisateurLaisseLOrdinateur) {
  // Minute by minute (the last value holds): idle time, uploads paused.
  struct Cas {
    std::string nom;
    bool sans_attendre;
    std::vector<std::optional<std::chrono::seconds>> inactivite;
    std::vector<bool> suspendu;
    int minutes;
  };
  const std::vector<Cas> cas = {
      {"119 s attend puis relit 60 s plus tard", false, {119s, 120s}, {false}, 1},
      {"120 s passe", false, {120s}, {false}, 0},
      {"inconnue attend", false, {std::nullopt, std::nullopt, 3000s}, {false}, 2},
      {"au repos mais en pause", false, {600s}, {true, true, false}, 2},
      {"sans attendre et en pause", true, {std::nullopt}, {true, true, true, false}, 3},
      {"sans attendre et sans pause passe aussitôt", true, {0s}, {false}, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Each list is clamped on its own: at minute 3 of the fifth case, idle time uses entry 0 and
    // the pause entry 3. A list must hold at least one value, or size() - 1 would wrap around.
    const auto poser = [&](std::size_t minute) {
      bureau->poser_inactivite(c.inactivite[std::min(minute, c.inactivite.size() - 1)]);
      envois::suspendu = c.suspendu[std::min(minute, c.suspendu.size() - 1)];
    };
    // Set before the coroutine starts, so that its first look already finds minute 0.
    poser(0);
    const auto depart = horloge->instant();
    auto f = asio::co_spawn(app->executeur(), attendre_repos(*app, c.sans_attendre), asio::use_future);
    int minute = 0;
    for (;;) {
      // Two outcomes are stable: the gate has opened, or it is parked on the clock. Acting before
      // either would race with the executor's thread.
      ASSERT_TRUE(essai::attendre([&] {
        return f.wait_for(0s) == std::future_status::ready || horloge->en_attente() == 1;
      }));
      if (f.wait_for(0s) == std::future_status::ready) break;
      // Bounds the loop, so a gate that never opens fails the test instead of hanging it.
      ASSERT_LT(minute, 10);
      // Stops one second short of the minute and leaves 20 ms of real time, so a gate that looks
      // again too early is caught. The next minute's values are in place before the last second
      // falls.
      horloge->avancer(59s);
      std::this_thread::sleep_for(20ms);
      ASSERT_NE(f.wait_for(0s), std::future_status::ready);
      poser(static_cast<std::size_t>(++minute));
      horloge->avancer(1s);
    }
    // In the first case 119 s is too short at minute 0 and 120 s passes at minute 1, hence 1. A
    // gate that passes at once gives 0.
    EXPECT_EQ(minute, c.minutes);
    EXPECT_EQ(horloge->instant() - depart, std::chrono::minutes(c.minutes));
  }
}

// Without a desktop the idle time is unknown: the gate stays shut unless it need not look.
TEST_F(ReposStudio, SansBureauLInactiviteEstInconnue) {
  auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
  // The Appli takes ownership of the clock, so this pointer is valid only until `sans` is
  // destroyed.
  auto* manuelle = h.get();
  Appli::Options o;
  o.horloge = std::move(h);
  o.reglages = Reglages::de_construction();
  o.fils = 1;
  o.fils_bloquants = 1;
  auto sans = std::make_unique<Appli>(std::move(o));
  ASSERT_FALSE(sans->a_un_bureau());
  // With `true` the idle time is not consulted, so the gate opens even though no desktop can
  // supply it.
  auto ouverte = asio::co_spawn(sans->executeur(), attendre_repos(*sans, true), asio::use_future);
  EXPECT_EQ(ouverte.wait_for(5s), std::future_status::ready);
  auto f = asio::co_spawn(sans->executeur(), attendre_repos(*sans, false), asio::use_future);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(manuelle->attendre_en_attente(1, 5s));
    manuelle->avancer(60s);
  }
  ASSERT_TRUE(manuelle->attendre_en_attente(1, 5s));
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  // Must come before the reset, which destroys the clock. The second gate is still waiting on it
  // at this point.
  manuelle->abandonner();
  sans.reset();
}

}  // namespace
}  // namespace vrix::studio
