#include "service/activites.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "service/verrou.hpp"
#include "tests/appli_essai.hpp"

namespace vrix {
namespace {

class Activites : public essai::AppliEssai {
 protected:
  void TearDown() override {
    AppliEssai::TearDown();
    ::tzset();  // the sandbox gave TZ back
  }
};

TEST_F(Activites, UnObjetDeTextesSinonRien) {
  EXPECT_TRUE(activite::lire_activites(*app).empty());
  EXPECT_EQ(activite::dossier_de(*app, "o1"), std::nullopt);
  const fs::path fichier = donnees() / "activites.json";
  for (const char* illisible : {"", "[]", R"(["o1"])", "{", R"({"o1": "/m/A", "o2": 3})", R"({"o1": null})", "\"/m\""}) {
    ecrire(fichier, illisible);
    EXPECT_TRUE(activite::lire_activites(*app).empty()) << illisible;
    EXPECT_EQ(activite::dossier_de(*app, "o1"), std::nullopt) << illisible;
  }
  ecrire(fichier, "{\n  \"o1\": \"/m/A\",\n  \"o2\": \"/m/Son B\"\n}");
  EXPECT_EQ(activite::lire_activites(*app), (std::map<std::string, std::string>{{"o1", "/m/A"}, {"o2", "/m/Son B"}}));
  EXPECT_EQ(activite::dossier_de(*app, "o2"), "/m/Son B");
  EXPECT_EQ(activite::dossier_de(*app, "o3"), std::nullopt);
  // Read on every call: a folder chosen meanwhile is seen at once.
  ecrire(fichier, R"({"o3": "/m/C"})");
  EXPECT_EQ(activite::dossier_de(*app, "o3"), "/m/C");
  EXPECT_EQ(activite::dossier_de(*app, "o1"), std::nullopt);
  // Nothing is logged for an unreadable file.
  EXPECT_FALSE(fs::exists(donnees() / "journal.txt"));
}

TEST_F(Activites, DecalageLocalAuMomentDeLHorlogeDeLAppli) {
  definir("TZ", "IST-5:30");
  ::tzset();
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(19800));
  // Paris: the offset of the application's now, not of the real one.
  definir("TZ", "Europe/Paris");
  ::tzset();
  const auto a_l_heure = [&] {
    const std::time_t t = std::chrono::system_clock::to_time_t(horloge->maintenant());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm.tm_mon;
  };
  ASSERT_EQ(a_l_heure(), 9);  // October: summer time
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(7200));
  horloge->avancer(std::chrono::days(60));
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(3600));
  definir("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(0));
}

}  // namespace
}  // namespace vrix
