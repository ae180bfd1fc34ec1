#include "plateforme/essai/observateurs_essai.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vrix::plateforme::essai {
namespace {

TEST(ObservateursEssai, NotentChaqueAppelEtAttendentLaFin) {
  auto o = std::make_shared<ObservateurChangementsEssai>();
  EXPECT_EQ(o->suggestedBatchSize(), std::nullopt);
  EXPECT_EQ(ObservateurChangementsEssai(0).suggestedBatchSize(), 0);
  EXPECT_FALSE(o->fin(std::chrono::milliseconds(1)));
  std::jthread t([o] {
    o->didDeleteItemsWithIdentifiers({"a", "b"});
    ProprietesElement e;
    e.identifiant = "c";
    o->didUpdateItems({e});
    o->finishEnumeratingChangesUpToSyncAnchor("x#2", true);
  });
  const auto appels = o->fin();
  ASSERT_TRUE(appels);
  ASSERT_EQ(appels->size(), 3u);
  EXPECT_EQ((*appels)[0].identifiants, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*appels)[1].identifiants, (std::vector<std::string>{"c"}));
  EXPECT_EQ((*appels)[2].ancre, "x#2");
  EXPECT_TRUE((*appels)[2].encore);

  ObservateurElementsEssai l;
  l.finishEnumeratingWithError(ErreurFournisseur::element_inconnu());
  ASSERT_TRUE(l.fin());
  EXPECT_EQ(l.appels().at(0).erreur, ErreurFournisseur::element_inconnu());
}

}  // namespace
}  // namespace vrix::plateforme::essai
