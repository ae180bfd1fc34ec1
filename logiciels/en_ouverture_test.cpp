/*
 * Checks path matching against a registry filled by hand and a list of opening projects set
 * directly. That list is global, so the fixture empties it after each test.
 */
#include "logiciels/en_ouverture.hpp"

#include <gtest/gtest.h>

#include "logiciels/ouvrir.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::ouvrir {
namespace {

class EnOuverture : public essai::RegistreEssai {
 protected:
  // Cleared before the base teardown; ids left here would make later tests read the registry.
  void TearDown() override {
    OUVERTURES_EN_COURS.avec([](auto& o) { o.clear(); });
    RegistreEssai::TearDown();
  }
};

TEST_F(EnOuverture, SansOuvertureLeRegistreNEstPasLu) {
  // Read, a damaged registry would wait on the clock between its tries.
  ecrire(dossier_json(), "{");
  // An unchanged count of sleeps, with no "illisible" in the journal, shows that the damaged file
  // was never read.
  const auto sommeils = horloge->sommeils();
  EXPECT_FALSE(en_ouverture(*app, "/x/a"));
  EXPECT_EQ(horloge->sommeils(), sommeils);
  EXPECT_EQ(journal().find("illisible"), std::string::npos);
}

TEST_F(EnOuverture, LeDossierDuProjetLesDossiersAuDessusEtAuDessous) {
  (void)registre::lire(*app);
  registre::relier(*app, "/x/a", "p1");
  registre::relier(*app, "/y/b", "p2");
  OUVERTURES_EN_COURS.avec([](auto& o) { o.push_back("p1"); });
  const std::pair<const char*, bool> cas[] = {
      {"/x/a", true},    {"/x", true},       {"/", true},     {"/x/a/Audio/k.wav", true},
      {"/x/a/", true},   {"/x/ab", false},   {"/x/A", false}, {"/y/b", false},
      {"/y", false},     {"/z", false},
  };
  for (const auto& [chemin, attendu] : cas) EXPECT_EQ(en_ouverture(*app, chemin), attendu) << chemin;
  // The same project twice, then another one opening.
  OUVERTURES_EN_COURS.avec([](auto& o) { o = {"p1", "p1", "p2"}; });
  EXPECT_TRUE(en_ouverture(*app, "/y/b/x"));
  // An id without a registered folder matches no path.
  OUVERTURES_EN_COURS.avec([](auto& o) { o = {"p3"}; });
  EXPECT_FALSE(en_ouverture(*app, "/x/a"));
}

}  // namespace
}  // namespace vrix::ouvrir
