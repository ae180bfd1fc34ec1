/*
 * Exercises the catch-up against a double of the site: the fixture links two project folders, the
 * tests write files under them, then check the returned count, the /init requests the double
 * received, the log and the published waiting list. Most tests block until the run ends; those
 * that must look inside a run start it with co_spawn, or read the list from a hook fired during a
 * request. Three process-wide flags steer the runs and outlive each fixture, so they are reset
 * after every test. The later tests enter through the bridge routes and the settings task instead
 * of a direct call.
 */
#include "miroir/rattrapage.hpp"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "envois/file.hpp"
#include "miroir/echecs.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/reglages_boucle.hpp"
#include "miroir/routes.hpp"
#include "pont/pont.hpp"
#include "miroir/tables_montee.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"
#include "tests/attendre.hpp"
#include "tests/envoi_essai.hpp"

namespace vrix::miroir {
namespace {

using essai::PROJET_ENVOI;
using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using json = nlohmann::json;

// The second linked project, distinct from PROJET_ENVOI, so that filters and per-project counts
// can be told apart.
const std::string P2 = "22222222-2222-4222-8222-222222222222";
const std::string ORG = "0f0f0f0f-0000-4000-8000-00000000000a";

// Both projects sit under one followed root, so their missing files count against the same
// organisation's limit.
class Rattrapage : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    // The folder id is built from the requested name, so different names get different ids:
    // "Prises" gives "d-Prises".
    d->procedure("creer_dossier_fichiers", [](const AppelProcedure& a) {
      return ReponseRest{200, json::array({{{"id", "d-" + a.arguments.value("p_nom", "")}}}).dump(), {}};
    });
    d->procedure("signaler_non_montes", [](const AppelProcedure&) { return ReponseRest{200, "null", {}}; });
    // The member is read at each call, not when the handler is installed: a test changes the
    // settings by assigning reglages_du_site, without registering the procedure again.
    d->procedure("radivo_reglages_projets", [this](const AppelProcedure&) {
      return ReponseRest{200, reglages_du_site.dump(), {}};
    });
    fs::create_directories(suivi());
    ecrire(donnees() / "activites.json", json({{ORG, suivi().string()}}).dump());
    // The state is inactive, yet the tests expect uploads: a catch-up does not depend on actif.
    ecrire_etat(*app, Etat{.org = ORG, .racine = suivi().string(), .actif = false});
    // Both links are recorded before appliquer runs; the tests likewise call appliquer before they
    // read the ledger.
    registre::relier(*app, suivi() / "En cours" / "Un", PROJET_ENVOI);
    registre::relier(*app, suivi() / "En cours" / "Deux", P2);
    registre::appliquer(*app);
  }
  // A failed ASSERT leaves a test early, possibly with uploads still suspended; without these
  // resets the next test would start paused or be refused.
  void TearDown() override {
    envois::suspendu.store(false);
    boucle_prevue.store(false);
    rattrapage_en_cours.store(false);
    EnvoiEssai::TearDown();
  }
  fs::path suivi() const { return racine / "projets" / "Suivi"; }
  fs::path local(const std::string& relatif, const std::string& contenu) {
    return fichier("Suivi/En cours/" + relatif, contenu);
  }
  // Returns the number of files proposed, not of files that went up: a file stuck in the cloud is
  // counted here but makes no /init.
  std::uint64_t rattraper(std::optional<std::vector<std::string>> filtre = std::nullopt) {
    return mener(rattrapage(*app, std::move(filtre)));
  }
  // One /init is expected per file whose upload starts. The count covers everything since the last
  // vider_journal, so tests empty the journal before measuring a second run.
  std::size_t inits() const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.ends_with("/init")) ++n;
    return n;
  }
  // Searches the whole log, so a line written by an earlier run of the same test matches too.
  bool au_journal(std::string_view ligne) const { return journal_appli().find(ligne) != std::string::npos; }
  std::size_t lignes_du_journal(std::string_view morceau) const {
    const std::string j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find(morceau); p != std::string::npos; p = j.find(morceau, p + 1)) ++n;
    return n;
  }
  // Counts one call per reported project: with both projects followed, a run adds two even when no
  // file is missing.
  std::size_t rapports() const { return d->appels("signaler_non_montes").size(); }
  json reglages_du_site = json::array();
};

// Two files in one project and one in the other give 3 files in 2 projects; the subfolder "Prises"
// belongs to its project.
TEST_F(Rattrapage, LesFichiersManquantsMontentEtNeSontPlusEnAttente) {
  const auto a = local("Un/a.wav", "aaa");
  const auto b = local("Un/Prises/b.wav", "bbbb");
  const auto c = local("Deux/c.wav", "c");
  EXPECT_EQ(rattraper(), 3u);
  EXPECT_EQ(inits(), 3u);
  EXPECT_TRUE(au_journal("rattrapage : 3 fichier(s) à monter dans 2 projet(s)\n"));
  EXPECT_EQ(en_attente_json(*app), json::object());
  EXPECT_EQ(rapports(), 2u);
  EXPECT_FALSE(rattrapage_en_cours.load());

  // Nothing missing: nothing goes up, the report still runs (and sends nothing new).
  d->vider_journal();
  EXPECT_EQ(rattraper(), 0u);
  EXPECT_EQ(inits(), 0u);

  // Changed since its upload: missing again, though the ledger holds its path.
  ecrire(a, "aaaa");
  // The size goes from 3 to 4 bytes and the time is set explicitly, so the file no longer matches
  // what the ledger recorded.
  dater(a, 1'600'000'100);
  EXPECT_EQ(rattraper(), 1u);
  EXPECT_EQ(inits(), 1u);
  registre::appliquer(*app);
  // The second upload must become version 2 of the same entry, not a new file.
  EXPECT_EQ(registre::lire(*app)->fichiers.at(registre::cle_du_chemin(a)).version, 2u);
}

// Follows three reasons for a file to stay out of the count: no linked project, automatic import
// cut, and a project outside the filter.
TEST_F(Rattrapage, HorsProjetImportCoupeEtFiltre) {
  // A session file makes it a project folder, one the site does not know.
  local("Libre/x.als", "x");
  local("Libre/y.wav", "y");
  local("Libre/z.wav", "z");
  EXPECT_EQ(rattraper(), 0u);
  EXPECT_TRUE(au_journal("rattrapage : 0 fichier(s) à monter dans 0 projet(s), 3 hors d'un projet relié (laissés à la montée)"));
  EXPECT_EQ(inits(), 0u);
  EXPECT_EQ(rapports(), 2u);

  // Import cut for the first project: its files are neither counted, listed nor uploaded.
  local("Un/u.wav", "uu");
  local("Deux/v.wav", "vv");
  reglages_du_site = json::array({{{"projet", PROJET_ENVOI}, {"importAuto", false}}});
  // Only v.wav counts. u.wav must not slip into the "hors d'un projet relié" figure either, which
  // stays at 3.
  EXPECT_EQ(rattraper(), 1u);
  EXPECT_TRUE(au_journal("rattrapage : 1 fichier(s) à monter dans 1 projet(s), 3 hors d'un projet relié"));
  EXPECT_FALSE(en_attente_json(*app).contains(PROJET_ENVOI));

  // A filter drops the other projects, never the files outside any.
  reglages_du_site = json::array({{{"projet", PROJET_ENVOI}, {"importAuto", true}}});
  // u.wav and w.wav are both missing now, and v.wav went up in the previous run; the filter keeps
  // u.wav alone, hence 1.
  local("Deux/w.wav", "ww");
  d->vider_journal();
  EXPECT_EQ(rattraper(std::vector<std::string>{PROJET_ENVOI}), 1u);
  EXPECT_TRUE(au_journal("rattrapage : 1 fichier(s) à monter dans 1 projet(s), 3 hors d'un projet relié"));
  EXPECT_EQ(inits(), 1u);
}

// The limit itself is accepted and one more is refused. The 500 files of the first run are up by
// the second, so only the 501 new ones weigh against the limit.
TEST_F(Rattrapage, CinqCentsMontentCinqCentUnSontRefuses) {
  for (int i = 0; i < 500; ++i) local(fmt::format("Un/f{:03}.wav", i), fmt::format("contenu {}", i));
  EXPECT_EQ(rattraper(), 500u);
  EXPECT_EQ(inits(), 500u);

  for (int i = 0; i < 501; ++i) local(fmt::format("Deux/g{:03}.wav", i), fmt::format("autre {}", i));
  // A marker entry placed beforehand shows that a refused run leaves the published list untouched:
  // it must still be there, alone, at the end.
  ecrire_en_attente(*app, P2, {{"avant", "à monter"}});
  d->vider_journal();
  EXPECT_EQ(rattraper(), 0u);
  EXPECT_TRUE(au_journal(fmt::format(
      "rattrapage {} : 501 fichiers à monter d'un coup, au-delà de 500 : rien n'est monté, à vérifier", ORG)));
  EXPECT_EQ(inits(), 0u);
  EXPECT_EQ(en_attente_json(*app)[P2]["fichiers"], json::parse(R"([{"chemin":"avant","raison":"à monter"}])"));
}

TEST_F(Rattrapage, UnSeulALaFoisEtJamaisPendantLaTacheDuMiroir) {
  // With the mirror task scheduled the call gives up before any report and must not leave its own
  // flag raised.
  boucle_prevue.store(true);
  local("Un/a.wav", "aaa");
  EXPECT_EQ(rattraper(), 0u);
  EXPECT_FALSE(rattrapage_en_cours.load());
  EXPECT_EQ(rapports(), 0u);
  boucle_prevue.store(false);

  // Paused uploads hold the first catch-up before its group.
  envois::suspendu.store(true);
  // The future lets the test thread go on while the run is held; rattraper would block here, since
  // nothing would lift the pause.
  auto premier = asio::co_spawn(app->executeur(), rattrapage(*app, std::nullopt), asio::use_future);
  // The list is published before the upload starts, so its appearance proves that the scan is over
  // and the run is under way.
  ASSERT_TRUE(essai::attendre([&] { return en_attente_json(*app).contains(PROJET_ENVOI); }));
  EXPECT_TRUE(rattrapage_en_cours.load());
  // Called twice on purpose: if the first refused call lowered the flag on its way out, the second
  // would be let in.
  EXPECT_EQ(mener(rattrapage(*app, std::nullopt)), 0u);
  EXPECT_EQ(mener(rattrapage(*app, std::nullopt)), 0u);
  EXPECT_TRUE(rattrapage_en_cours.load());
  // The pause has no time limit: two hours of fake time pass and the run is still held. The 200 ms
  // below are real time.
  horloge->avancer(std::chrono::hours(2));
  EXPECT_EQ(premier.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(rattrapage_en_cours.load());
  envois::suspendu.store(false);
  // Lifting the pause is not enough under a fake clock: the clock must also move for the run's
  // timed wait to end.
  horloge->avancer(std::chrono::seconds(5));
  // Moves the fake clock one second only when a timer is pending, and gives up after 20000 rounds
  // so that a stuck run fails the test instead of hanging it.
  for (int i = 0; i < 20000 && premier.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
    if (horloge->attendre_en_attente(1, std::chrono::milliseconds(1))) horloge->avancer(std::chrono::seconds(1));
  // Checked before get, which would block for good on an unfinished run.
  ASSERT_EQ(premier.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(premier.get(), 1u);
  EXPECT_FALSE(rattrapage_en_cours.load());
}

// A coroutine destroyed at a wait never reaches the lines after it, so the flag has to be lowered
// by the destruction of the frame itself.
TEST_F(Rattrapage, UnRattrapageAbandonneRendSonDrapeau) {
  envois::suspendu.store(true);
  local("Un/a.wav", "aaa");
  const auto avant = horloge->en_attente();
  asio::co_spawn(app->executeur(), rattrapage(*app, std::nullopt), asio::detached);
  // The list appears before the run reaches its wait. Requiring one more pending timer than before
  // ensures that there is a wait to drop.
  ASSERT_TRUE(essai::attendre([&] { return en_attente_json(*app).contains(PROJET_ENVOI) && horloge->en_attente() > avant; }));
  EXPECT_TRUE(rattrapage_en_cours.load());
  // The task dropped at its wait.
  horloge->abandonner();
  EXPECT_TRUE(essai::attendre([] { return !rattrapage_en_cours.load(); }));
}

TEST_F(Rattrapage, UnFichierDansLeNuageAttendUneHeurePuisResteEnAttente) {
  connecter(6 * 3600);  // the session outlives the hour of waiting
  const auto n = local("Un/nuage.wav", "nnn");
  const auto a = local("Un/a.wav", "aaa");
  nuage->marquer(n);
  // Both files are proposed, but only a.wav starts an upload; the cloud file uses up the hour of
  // waiting and stays listed with its own reason.
  EXPECT_EQ(rattraper(), 2u);
  EXPECT_GE(secondes(), 3600);
  EXPECT_EQ(inits(), 1u);
  EXPECT_EQ(en_attente_json(*app)[PROJET_ENVOI]["fichiers"],
            json::array({{{"chemin", registre::cle_du_chemin(n)},
                          {"raison", "toujours dans iCloud, nouvel essai au prochain rattrapage"}}}));
  bool demande = false;
  // Scans all the requests, because the download of this file need not be the first or the only
  // one.
  for (const auto& [action, chemin] : nuage->demandes()) demande = demande || (action == "telecharger" && chemin == n);
  EXPECT_TRUE(demande);
  (void)a;
}

TEST_F(Rattrapage, LaListeDAttentePendantLEnvoiPuisPlusRien) {
  const auto a = local("Un/a.wav", "aaa");
  // A failure recorded earlier for the first file only. The list must show its reason without the
  // bracketed tail, while the second file gets the plain "à monter".
  ecrire(donnees() / std::string(NOM_ECHECS),
         json({{"chemin", registre::cle_du_chemin(a)}, {"raison", "Refusé par le site (502). [POST /init]"}}).dump() +
             "\n");
  const auto b = local("Un/b.wav", "bbb");
  json pendant;
  // No status is given, so this fault serves as a hook during the request: both uploads still
  // succeed and the list ends empty.
  Panne p;
  p.service = Service::Site;
  p.chemin = "/api/depot/[^/]+/init";
  p.pendant = [&] {
    // Only the first /init takes the snapshot; by a later one the list may already have changed.
    if (pendant.is_null()) pendant = en_attente_json(*app);
  };
  d->ajouter_panne(p);
  EXPECT_EQ(rattraper(), 2u);
  EXPECT_EQ(pendant[PROJET_ENVOI]["fichiers"],
            json::array({{{"chemin", registre::cle_du_chemin(a)}, {"raison", "pas monté : Refusé par le site (502)."}},
                         {{"chemin", registre::cle_du_chemin(b)}, {"raison", "à monter"}}}));
  EXPECT_EQ(en_attente_json(*app), json::object());
}

// Both uploads are refused with 403 and b disappears during the request. The count stays 2, being
// taken before the upload, but only the file still on disk is listed. Removing b again on a later
// request is harmless: fs::remove just returns false.
TEST_F(Rattrapage, UnFichierEffaceEnRouteNEstPasListe) {
  const auto a = local("Un/a.wav", "aaa");
  const auto b = local("Un/b.wav", "bbb");
  Panne p;
  p.service = Service::Site;
  p.chemin = "/api/depot/[^/]+/init";
  p.statuts = {403};
  p.pendant = [&] { fs::remove(b); };
  d->ajouter_panne(p);
  EXPECT_EQ(rattraper(), 2u);
  const auto attente = en_attente_json(*app);
  EXPECT_EQ(attente[PROJET_ENVOI]["fichiers"],
            json::array({{{"chemin", registre::cle_du_chemin(a)},
                          {"raison", "pas monté, voir le journal ; nouvel essai au prochain rattrapage"}}}));
}

class RattrapageParLePont : public Rattrapage {
 protected:
  // The routes need the application, which exists only once the base SetUp has run.
  void SetUp() override {
    Rattrapage::SetUp();
    installer_routes(*app);
  }
  // Sends the request with the site's own origin, which the bridge requires, and blocks until the
  // answer. It must not be called from the thread that runs the executor, or the answer could not
  // be produced.
  plateforme::ReponseSchema demander(const std::string& methode, const std::string& chemin) {
    plateforme::RequeteSchema r;
    r.methode = methode;
    r.adresse = "vrix-bureau://localhost/" + chemin;
    r.entetes.emplace_back("Origin", app->reglages().site);
    return asio::co_spawn(app->executeur(), pont::repondre(*app, std::move(r)), asio::use_future).get();
  }
};

TEST_F(RattrapageParLePont, UneRetoucheLocaleArriveAuSiteParLeRattrapage) {
  const auto a = local("Un/a.wav", "aaa");
  EXPECT_EQ(rattraper(), 1u);

  // Edited after the first pass; the page asks for a catch-up.
  ecrire(a, "aaaa");
  dater(a, 1'600'000'100);
  json pendant;
  Panne p;
  p.service = Service::Site;
  p.chemin = "/api/depot/[^/]+/init";
  // The page's request is made while the upload is in progress, so it sees the file still waiting.
  p.pendant = [&] { pendant = json::parse(demander("GET", "en-attente").corps); };
  d->ajouter_panne(p);
  d->vider_journal();
  const auto r = demander("POST", "en-attente/" + PROJET_ENVOI);
  // 202 comes back without waiting for the uploads, hence the wait below on both the /init count
  // and the lowered flag: the flag alone is also down before the run starts.
  EXPECT_EQ(r.statut, 202);
  EXPECT_EQ(json::parse(r.corps), json({{"relance", true}}));
  ASSERT_TRUE(essai::attendre([&] { return inits() == 1 && !rattrapage_en_cours.load(); }));
  EXPECT_EQ(pendant[PROJET_ENVOI]["fichiers"],
            json::array({{{"chemin", registre::cle_du_chemin(a)}, {"raison", "à monter"}}}));
  EXPECT_EQ(json::parse(demander("GET", "en-attente").corps), json::object());
  registre::appliquer(*app);
  EXPECT_EQ(registre::lire(*app)->fichiers.at(registre::cle_du_chemin(a)).version, 2u);

  // An id that is not a UUID and an extra segment after a valid id are both unknown routes.
  EXPECT_EQ(demander("POST", "en-attente/pas-un-uuid").statut, 404);
  EXPECT_EQ(demander("POST", "en-attente/" + PROJET_ENVOI + "/plus").statut, 404);
}

TEST_F(RattrapageParLePont, RefuseeAUneAutreOrigine) {
  // Built by hand because demander sets the accepted origin. Besides the 403, no catch-up may have
  // started.
  plateforme::RequeteSchema r;
  r.methode = "POST";
  r.adresse = "vrix-bureau://localhost/en-attente/" + PROJET_ENVOI;
  r.entetes.emplace_back("Origin", "https://vrix.app.exemple");
  const auto reponse = asio::co_spawn(app->executeur(), pont::repondre(*app, std::move(r)), asio::use_future).get();
  EXPECT_EQ(reponse.statut, 403);
  EXPECT_FALSE(rattrapage_en_cours.load());
}

TEST_F(Rattrapage, LaTacheDesReglagesEtLesReessaisDemandes) {
  const auto u = local("Un/u.wav", "uuu");
  const auto v = local("Deux/v.wav", "vvv");
  // Signed out: no read succeeds, the task comes back every 10 s.
  deconnecter();
  // Two cycles in a row, to show that the short wait lasts as long as no read has succeeded.
  EXPECT_EQ(mener(reglages::boucle(*app)), std::chrono::seconds(10));
  EXPECT_EQ(mener(reglages::boucle(*app)), std::chrono::seconds(10));
  connecter(3600);

  // Read, nothing asked: every 120 s, no catch-up.
  EXPECT_EQ(mener(reglages::boucle(*app)), std::chrono::seconds(120));
  EXPECT_EQ(inits(), 0u);

  // A « Réessayer » the site keeps: each cycle logs it and catches up that project only.
  reglages_du_site = json::array({{{"projet", PROJET_ENVOI}, {"reessayerDemandeLe", "2026-12-17T08:00:00Z"}}});
  EXPECT_EQ(mener(reglages::boucle(*app)), std::chrono::seconds(120));
  EXPECT_TRUE(au_journal("réglages : « Réessayer » demandé pour 1 projet(s)"));
  EXPECT_EQ(inits(), 1u);
  registre::appliquer(*app);
  EXPECT_TRUE(registre::lire(*app)->fichiers.contains(registre::cle_du_chemin(u)));
  EXPECT_FALSE(registre::lire(*app)->fichiers.contains(registre::cle_du_chemin(v)));
  // On the next cycle the file is already up, so the repeat shows in the log line and in a new
  // report, not in another upload.
  const auto rapports_avant = rapports();
  EXPECT_EQ(mener(reglages::boucle(*app)), std::chrono::seconds(120));
  EXPECT_EQ(lignes_du_journal("« Réessayer » demandé"), 2u);
  EXPECT_GT(rapports(), rapports_avant);  // the retried project is reported again

  // The mirror task scheduled: nothing runs.
  boucle_prevue.store(true);
  const auto avant = rapports();
  EXPECT_EQ(mener(reglages::boucle(*app)), std::chrono::seconds(120));
  // The request is still kept by the site, but the cycle neither logs it nor reports: both counts
  // stay as they were.
  EXPECT_EQ(lignes_du_journal("« Réessayer » demandé"), 2u);
  EXPECT_EQ(rapports(), avant);
}

}  // namespace
}  // namespace vrix::miroir
