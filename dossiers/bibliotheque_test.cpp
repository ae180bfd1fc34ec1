#include "dossiers/bibliotheque.hpp"

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::bibliotheque {
namespace {

class Liens : public essai::BacASable {
 protected:
  Appli& app() {
    if (!app_) {
      app_.emplace(Appli::Options{.horloge = {},
                                  .reglages = Reglages::de_construction(),
                                  .fils = 1,
                                  .eveil = std::make_unique<plateforme::essai::EveilCompteur>()});
    }
    return *app_;
  }
  void liens(std::string_view json) {
    fs::create_directories(donnees());
    ecrire(donnees() / "bibliotheque-liens.json", json);
  }

 private:
  std::optional<Appli> app_;
};

TEST_F(Liens, SeulsLesDossiersExistants) {
  fs::create_directories(maison / "VRIX/En cours/Beat");
  ecrire(maison / "VRIX/fichier", "");
  liens(R"({"p1": ")" + (maison / "VRIX/En cours/Beat").string() + R"(", "p2": "/nulle/part", "p3": ")" +
        (maison / "VRIX/fichier").string() + R"("})");
  auto l = lire_liens(app());
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.at("p1"), (maison / "VRIX/En cours/Beat").string());
  EXPECT_EQ(dossier_lie(app(), "p1"), (maison / "VRIX/En cours/Beat").string());
  EXPECT_EQ(dossier_lie(app(), "p2"), std::nullopt);
  // The file itself is left as it was.
  EXPECT_NE(lire(donnees() / "bibliotheque-liens.json").find("p2"), std::string::npos);
}

TEST_F(Liens, FichierAbsentOuIllisible) {
  EXPECT_TRUE(lire_liens(app()).empty());
  for (const char* contenu : {"", "[1,2]", "{\"p1\": 3}", "{\"p1\": \"/tmp\", \"p2\": null}", "{pas du json"}) {
    liens(contenu);
    EXPECT_TRUE(lire_liens(app()).empty()) << contenu;
  }
  fs::remove(donnees() / "bibliotheque-liens.json");
  fs::create_directories(donnees() / "bibliotheque-liens.json");
  EXPECT_TRUE(lire_liens(app()).empty());
}

TEST_F(Liens, RacineDansLeDossierPersonnel) {
  EXPECT_EQ(bibliotheque::racine(), maison / "VRIX");
  definir("HOME", std::nullopt);
  definir("USERPROFILE", std::nullopt);
  EXPECT_EQ(bibliotheque::racine(), std::nullopt);
}

}  // namespace
}  // namespace vrix::bibliotheque
