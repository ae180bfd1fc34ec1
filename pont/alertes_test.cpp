#include "pont/alertes.hpp"

#include <gtest/gtest.h>

namespace vrix::alertes {
namespace {

TEST(LireSurDisque, LeFichierEntierOuRien) {
  auto d = lire_sur_disque(R"(  {"annonces": ["a", "b"], "question_posee": false, "dernier_vu": "2024-05-01", "x": [1]} )");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->annonces, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(d->question_posee);
  EXPECT_EQ(d->dernier_vu, "2024-05-01");
  auto sans_marqueur = lire_sur_disque(R"({"annonces": [], "question_posee": true})");
  ASSERT_TRUE(sans_marqueur);
  EXPECT_EQ(sans_marqueur->dernier_vu, std::nullopt);
  EXPECT_TRUE(lire_sur_disque(R"({"annonces": [], "question_posee": true, "dernier_vu": null})"));

  for (const char* refuse : {
           R"({"annonces": []})",
           R"({"question_posee": true})",
           R"({"annonces": [1], "question_posee": true})",
           R"({"annonces": {}, "question_posee": true})",
           R"({"annonces": [], "question_posee": "oui"})",
           R"({"annonces": [], "question_posee": true, "dernier_vu": 3})",
           R"({"annonces": [], "question_posee": true, "question_posee": false})",
           R"({"annonces": [], "question_posee": true} {})",
           R"([])",
           "",
       }) {
    EXPECT_FALSE(lire_sur_disque(refuse)) << refuse;
  }
}

}  // namespace
}  // namespace vrix::alertes
