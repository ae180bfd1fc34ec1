/*
 * Drives the queue's bridge routes end to end: a request is built as the page would send it, run
 * through pont::repondre on the app's executor, and checked by its status, its exact body and what
 * it left in the queue. The fixture installs an empty queue and the routes for each test. Requests
 * that open a folder picker are started without waiting, so that the test can answer the dialog
 * before it collects the reply.
 */
#include "envois/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "envois/depots.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "noyau/icone.hpp"
#include "pont/pont.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::envois {
namespace {

const std::string PROJET = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string AUTRE = "1f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

class RoutesEnvois : public essai::AppliEssai {
 protected:
  // The queue state goes in before the routes, whose handlers read it.
  void SetUp() override {
    AppliEssai::SetUp();
    app->gerer(File{});
    installer_routes(*app);
  }
  void TearDown() override {
    // suspendu belongs to the process and not to the app, so a pause left on would leak into the
    // next test.
    suspendu.store(false);
    AppliEssai::TearDown();
  }
  // Returns at once with a future; a test that must act while the request is pending, such as
  // answering a picker, uses this one.
  std::future<plateforme::ReponseSchema> lancer(std::string methode, std::string chemin, std::string corps = {}) {
    plateforme::RequeteSchema r;
    r.methode = std::move(methode);
    r.adresse = "vrix-bureau://localhost/" + chemin;
    r.entetes.emplace_back("Origin", app->reglages().site);
    r.corps = std::move(corps);
    return asio::co_spawn(app->executeur(), pont::repondre(*app, std::move(r)), asio::use_future);
  }
  // Blocks until the reply is there, so it only suits requests that need nothing more from the
  // test.
  plateforme::ReponseSchema demander(std::string methode, std::string chemin, std::string corps = {}) {
    return lancer(std::move(methode), std::move(chemin), std::move(corps)).get();
  }
  std::vector<Tache> taches() { return app->etat<File>().copie().taches; }
  std::string journal() { return lire(donnees() / "journal.txt"); }
};

TEST_F(RoutesEnvois, PauseRepriseEtInstantane) {
  std::vector<bool> textes;
  main::poser_texte_suspendre(*app, [&](bool s) { textes.push_back(s); });
  // Pausing twice checks that a repeated pause gives the same reply and is no error.
  for (int i = 0; i < 2; ++i) {
    const auto r = demander("POST", "envois/pause");
    EXPECT_EQ(r.statut, 200);
    EXPECT_EQ(r.corps, R"({"suspendu":true})");
  }
  // The pause also leaves a file in the data folder, beside the flag in memory.
  EXPECT_TRUE(fs::exists(donnees() / "envois-suspendus"));
  const auto lu = demander("GET", "envois");
  EXPECT_EQ(lu.statut, 200);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(lu.corps), instantane({}, true));
  EXPECT_EQ(demander("POST", "envois/reprise").corps, R"({"suspendu":false})");
  EXPECT_FALSE(suspendu.load());
  // The label is set again on each call, even when the state did not change: two pauses and one
  // resume give three entries.
  EXPECT_EQ(textes, (std::vector<bool>{true, true, false}));
  // A known path with the wrong method is 405, not 404.
  EXPECT_EQ(demander("GET", "envois/pause").statut, 405);
  EXPECT_EQ(demander("POST", "envois").statut, 405);
}

TEST_F(RoutesEnvois, ReessayerUneTachePresenteOuPartie) {
  const std::string id = "2f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  app->etat<File>().avec([&](File& f) {
    // The task starts in echec, so the attente read back below can only come from the retry.
    f.taches.push_back({.id = id, .chemin = "/x.wav", .nom = "x.wav", .taille = 3, .etat = EtatTache::echec});
  });
  const auto r = demander("POST", "envois/reessayer/" + id);
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(nlohmann::json::parse(r.corps), (nlohmann::json{{"id", id}, {"etat", "attente"}}));
  EXPECT_EQ(taches()[0].etat, EtatTache::attente);
  app->etat<File>().avec([](File& f) { f.taches.clear(); });
  const auto partie = demander("POST", "envois/reessayer/" + id);
  EXPECT_EQ(partie.statut, 404);
  EXPECT_EQ(partie.corps, R"({"erreur":"Cet envoi n'est plus dans la file."})");
}

TEST_F(RoutesEnvois, EnvoyerUnDepot) {
  ecrire(racine / "d/a.wav", "0123");
  ecrire(racine / "d/b.wav", "4567");
  depots::recevoir(*app, {racine / "d"}, std::nullopt);
  // The test takes the last entry as the drop it has just handed in.
  const auto depots = depots::en_attente();
  ASSERT_FALSE(depots.empty());
  const std::string depot = depots.back().id;
  const std::string route = "depots/" + depot + "/envoyer";

  struct Cas {
    std::string corps;
    int statut;
    std::string reponse;
  };
  // A missing body, a missing project and a malformed identifier share one message; text that is
  // not JSON gets another.
  const std::vector<Cas> refus = {
      {"", 400, R"({"erreur":"projet : l'identifiant du projet."})"},
      {R"({"titre":"T"})", 400, R"({"erreur":"projet : l'identifiant du projet."})"},
      {R"({"projet":"pas-un-uuid"})", 400, R"({"erreur":"projet : l'identifiant du projet."})"},
      {R"({"projet":)", 400, R"({"erreur":"Corps illisible."})"},
      {"pas du json", 400, R"({"erreur":"Corps illisible."})"},
  };
  // These refusals must not use up the drop: the valid request after them still has to find both
  // files.
  for (const auto& c : refus) {
    const auto r = demander("POST", route, c.corps);
    EXPECT_EQ(r.statut, c.statut) << c.corps;
    EXPECT_EQ(r.corps, c.reponse) << c.corps;
  }
  // 250 characters, past the 200 that are kept. Mixing widths tells a cut by characters from a cut
  // by bytes: 200 bytes would hold only 133 of these characters.
  std::string titre;
  for (int i = 0; i < 250; ++i) titre += i % 2 == 0 ? "é" : "a";
  const auto r = demander("POST", route, nlohmann::json{{"projet", PROJET}, {"titre", titre}}.dump());
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, R"({"ajoutes":2})");
  ASSERT_EQ(taches().size(), 2u);
  EXPECT_EQ(taches()[0].projet, PROJET);
  EXPECT_EQ(taches()[0].projet_titre, std::string(texte::debut(titre, 200)));
  EXPECT_EQ(taches()[0].projet_titre.size(), 300u);  // 100 two-byte and 100 one-byte characters
  // Taken once: the second time it is gone.
  const auto encore = demander("POST", route, nlohmann::json{{"projet", PROJET}}.dump());
  EXPECT_EQ(encore.statut, 404);
  EXPECT_EQ(encore.corps, R"({"erreur":"Ce dépôt n'existe plus. Glisse à nouveau les fichiers sur la fenêtre."})");
  // A well-formed identifier that no drop has ever had gets the same 404 as one already taken.
  EXPECT_EQ(demander("POST", "depots/" + AUTRE + "/envoyer", nlohmann::json{{"projet", PROJET}}.dump()).statut, 404);
  EXPECT_EQ(taches().size(), 2u);
}

TEST_F(RoutesEnvois, ImporterUnDossier) {
  // One track at the top, one in a subfolder and one file that is not audio: the expected count of
  // 2 covers both the descent and the filter.
  ecrire(racine / "album/1.wav", "0123");
  ecrire(racine / "album/sous/2.flac", "4567");
  ecrire(racine / "album/notes.txt", "x");

  // The picker closed: nothing queued.
  auto ferme = lancer("POST", "importer/" + PROJET, R"({"titre":"Album"})");
  // The request runs on the executor, so the dialog appears some time after lancer returns.
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  const auto dialogue = *bureau->dialogue_ouvert();
  ASSERT_TRUE(dialogue.choix);
  EXPECT_EQ(dialogue.choix->titre, "Quel dossier importer dans ce projet ?");
  EXPECT_TRUE(dialogue.choix->dossier);
  bureau->repondre_choix(std::nullopt);
  const auto r1 = ferme.get();
  EXPECT_EQ(r1.statut, 200);
  EXPECT_EQ(r1.corps, R"({"annule":true})");
  EXPECT_TRUE(taches().empty());

  // A folder chosen: its tracks queued for the path's project, with the body's title.
  auto choisi = lancer("POST", "importer/" + PROJET, nlohmann::json{{"titre", "Album"}, {"projet", AUTRE}}.dump());
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  bureau->repondre_choix(std::vector<plateforme::Choisi>{{.chemin = racine / "album"}});
  const auto r2 = choisi.get();
  EXPECT_EQ(r2.statut, 200);
  EXPECT_EQ(nlohmann::json::parse(r2.corps),
            (nlohmann::json{{"annule", false}, {"chemin", (racine / "album").string()}, {"ajoutes", 2}}));
  ASSERT_EQ(taches().size(), 2u);
  EXPECT_EQ(taches()[0].projet, PROJET);
  EXPECT_EQ(taches()[0].projet_titre, "Album");
  EXPECT_NE(journal().find("import (pont) : 2 piste(s) de « " + (racine / "album").string() + " » vers le projet " +
                           PROJET),
            std::string::npos);

  // Nobody answers a picker here, so this call returns only because the body is checked before the
  // dialog opens.
  EXPECT_EQ(demander("POST", "importer/" + PROJET, "{").corps, R"({"erreur":"Corps illisible."})");
}

}  // namespace
}  // namespace vrix::envois
