// Watched folders as a new user lives them, against the service double with
// the real upload queue: samples read into a plan and sent once; an import
// watch on their folder proposes only what arrives later; a restart sends
// nothing twice; a plain watch's file waits for the user's approval.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/site_deux_projets.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

class VeillesHistoire : public essai::SiteDeuxProjets {
 protected:
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal()), std::vector<std::string>{});
    SiteDeuxProjets::TearDown();
  }
  // A sample, old enough that nobody writes it any more.
  void poser(const fs::path& chemin, std::string_view contenu) { poser_date(chemin, contenu, 1'600'000'000); }
  std::size_t versions() { return d->base().lire("file_versions").size(); }
  std::vector<std::string> etats_de_la_file() {
    std::vector<std::string> etats;
    for (const auto& t : json::parse(*appeler("file"))) etats.push_back(t["etat"]);
    return etats;
  }
  // The clock runs on in half-seconds until `condition` holds (bounded).
  template <class F>
  bool pousser(F condition, int pas = 400) {
    for (int i = 0; i < pas; ++i) {
      if (condition()) return true;
      horloge->avancer(500ms);
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
  void relancer() {
    horloge->abandonner();
    bureau->sortir(0);
    fil.join();
    pret = std::promise<void>();
    lancer();
    connecter();
  }
};

TEST_F(VeillesHistoire, UnDossierImporteVeillePuisUnDossierSimple) {
  d->organisation_des_projets(std::string(essai::ORG_DEUX_PROJETS));
  const fs::path musique = racine / "Musique";
  const fs::path chanson = musique / "Chanson Project";
  poser(chanson / "kick.wav", "kick");
  poser(chanson / "snare.wav", "snare");

  // Read, validated, sent once.
  ASSERT_TRUE(appeler("import_lire", {{"racine", musique.string()}}));
  EXPECT_EQ(appeler("import_valider"), R"({"mis":2,"deja":0,"crees":0})");
  ASSERT_TRUE(pousser([&] { return versions() == 2; }));

  // The import watch on the same folder: what is there stays out of the plan.
  EXPECT_EQ(appeler("surveiller_import", {{"dossier", chanson.string()}, {"projet", essai::PROJET_CHANSON}, {"titre", "Chanson"}}),
            "null");
  pousser([] { return false; }, 20);
  poser(chanson / "voix.wav", "voix");
  poser(chanson / "Prises/basse.wav", "basse");
  ASSERT_TRUE(pousser([&] {
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == "import-repere" && json::parse(charge)["nom"] == "basse.wav") return true;
    }
    return false;
  }));
  const auto plan = json::parse(*appeler("import_plan"));
  std::vector<std::string> neufs;
  for (const auto& l : plan["lots"]) {
    if (l["dossier"] != chanson.string()) continue;
    for (const auto& f : l["fichiers"]) neufs.push_back(f["nom"]);
  }
  EXPECT_EQ(neufs, (std::vector<std::string>{"kick.wav", "snare.wav", "voix.wav", "basse.wav"}));
  // The old ones went already: only the new ones go.
  const auto seconde = appeler("import_valider");
  ASSERT_TRUE(seconde) << seconde.error();
  EXPECT_EQ(json::parse(*seconde)["mis"], 2);
  ASSERT_TRUE(pousser([&] { return versions() == 4; }));

  // A restart: the watch notices the folder again, and nothing goes twice.
  relancer();
  pousser([] { return false; }, 40);
  EXPECT_EQ(versions(), 4u);
  EXPECT_EQ(journal().find("surveillance : « voix.wav »", journal().rfind("démarre")), std::string::npos);

  // A plain watch: the new sound waits for approval, then goes once.
  const fs::path autre = racine / "Autre";
  fs::create_directories(autre);
  ASSERT_TRUE(appeler("veiller", {{"dossier", autre.string()}, {"projet", essai::PROJET_DEMO}, {"titre", "Démo"}}));
  pousser([] { return false; }, 4);
  poser(autre / "idee.wav", "idée");
  ASSERT_TRUE(pousser([&] {
    const auto e = etats_de_la_file();
    return std::count(e.begin(), e.end(), "repere") == 1;
  }));
  pousser([] { return false; }, 40);
  EXPECT_EQ(versions(), 4u);
  EXPECT_EQ(appeler("envoyer_reperes"), "1");
  ASSERT_TRUE(pousser([&] { return versions() == 5; }));
  pousser([] { return false; }, 40);
  EXPECT_EQ(versions(), 5u);
}

}  // namespace
}  // namespace vrix
