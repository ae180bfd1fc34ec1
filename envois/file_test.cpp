#include "envois/file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/appli_essai.hpp"

namespace vrix::envois {
namespace {

TEST(LireTaches, UneTacheMalFormeeRefuseLaListe) {
  const auto base = nlohmann::json::parse(
      R"({"id": "t", "chemin": "/a.wav", "etat": "repere", "taille": 3, "envoye": 0, "essais": 0})");
  auto lues = lire_taches(nlohmann::json::array({base}));
  ASSERT_TRUE(lues);
  ASSERT_EQ(lues->size(), 1u);
  EXPECT_EQ((*lues)[0].etat, "repere");
  EXPECT_EQ((*lues)[0].message, std::nullopt);
  EXPECT_TRUE(lire_taches(nlohmann::json::array()));

  const std::vector<std::pair<std::string, nlohmann::json>> changements = {
      {"etat", "perdu"}, {"taille", -1}, {"envoye", "0"}, {"essais", 4294967296}, {"message", 1},
      {"depuis", "hier"}, {"id", nullptr}};
  for (const auto& [cle, valeur] : changements) {
    auto t = base;
    t[cle] = valeur;
    EXPECT_FALSE(lire_taches(nlohmann::json::array({base, t}))) << cle << " " << valeur;
  }
  auto sans_chemin = base;
  sans_chemin.erase("chemin");
  EXPECT_FALSE(lire_taches(nlohmann::json::array({sans_chemin})));
  EXPECT_FALSE(lire_taches(nlohmann::json::object({{"taches", nlohmann::json::array({base})}})));
}

class Suspendre : public essai::AppliEssai {
 protected:
  void TearDown() override {
    suspendu.store(false);
    AppliEssai::TearDown();
  }
};

TEST_F(Suspendre, LeMarqueurSuitLeDrapeauEtLeJournalLeDit) {
  const auto marqueur = donnees() / "envois-suspendus";
  suspendre(*app, true);
  EXPECT_TRUE(suspendu.load());
  EXPECT_EQ(lire(marqueur), "1");
  // Paused again: still one marker.
  suspendre(*app, true);
  EXPECT_EQ(lire(marqueur), "1");
  suspendre(*app, false);
  EXPECT_FALSE(suspendu.load());
  EXPECT_FALSE(fs::exists(marqueur));
  // Resumed with no marker left: nothing to remove, no failure.
  suspendre(*app, false);
  EXPECT_FALSE(suspendu.load());
  const std::string journal = lire(donnees() / "journal.txt");
  const auto p = journal.find("envois suspendus\n");
  const auto r = journal.find("envois repris\n");
  ASSERT_NE(p, std::string::npos) << journal;
  ASSERT_NE(r, std::string::npos) << journal;
  EXPECT_LT(p, r);
}

}  // namespace
}  // namespace vrix::envois
