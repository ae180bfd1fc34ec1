/*
 * Checks, on real files in a sandbox, when a request to the cloud provider goes through and what
 * it does to the pinned attribute. The provider is usually a double that records its requests, so
 * the tests compare that list as well as the returned value and the pins left on disk. Paths are
 * built to known depths, because both the search for the keep marker and the unpinning depend on
 * the number of components.
 */
#include "miroir/stockage.hpp"

#include <gtest/gtest.h>

#include "plateforme/attributs.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::stockage {
namespace {

using Demandes = std::vector<std::pair<std::string, std::filesystem::path>>;

class ActionsICloud : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    // The double accepts both requests, so a refusal seen with it comes from agir_icloud itself
    // and not from the provider.
    nuage->repondre_telecharger(true);
    nuage->repondre_expulser(true);
  }
  static std::optional<std::string> epingle(const fs::path& p) { return plateforme::lire_attribut(p, ATTRIBUT_EPINGLE); }
};

TEST_F(ActionsICloud, UnProjetGardeRefuseLExpulsionEtGardeSonEpingle) {
  const auto projet = racine / "VRIX" / "Chanson";
  const auto fichier = projet / "kick.wav";
  fs::create_directories(projet);
  ecrire(projet / std::string(MARQUE_GARDER), "");
  ecrire(fichier, "k");
  epingler(projet, true);
  epingler(fichier, true);

  // The refusal comes before any unpinning: both pins survive, and the request list checked below
  // holds the download alone.
  EXPECT_FALSE(agir_icloud(*app, "expulser", fichier));
  EXPECT_EQ(epingle(projet), "1");
  EXPECT_EQ(epingle(fichier), "1");
  // Bringing it down is never refused.
  EXPECT_TRUE(agir_icloud(*app, "telecharger", projet));
  EXPECT_EQ(nuage->demandes(), (Demandes{{"telecharger", projet}}));
}

// /tmp/<sandbox>/c/e.wav has five components, root included; its folder four.
TEST_F(ActionsICloud, LExpulsionDesEpingleJusquAuQuatriemeNiveau) {
  const auto dossier = racine / "c";
  const auto fichier = dossier / "e.wav";
  ASSERT_EQ(std::distance(fichier.begin(), fichier.end()), 5);
  fs::create_directories(dossier);
  ecrire(fichier, "e");
  epingler(fichier, true);
  epingler(dossier, true);

  EXPECT_TRUE(agir_icloud(*app, "expulser", fichier));
  // With five components the file loses its pin; its folder, with four, is out of the unpinning's
  // reach.
  EXPECT_EQ(epingle(fichier), std::nullopt);
  EXPECT_EQ(epingle(dossier), "1");
  EXPECT_EQ(nuage->demandes(), (Demandes{{"expulser", fichier}}));
  // The pin already gone: silent, and asked again.
  EXPECT_TRUE(agir_icloud(*app, "expulser", fichier));
}

TEST_F(ActionsICloud, SansFournisseurRienNEstDemandeNiTouche) {
  const auto fichier = racine / "a" / "b" / "c.wav";
  fs::create_directories(fichier.parent_path());
  ecrire(fichier, "c");
  epingler(fichier, true);
  Appli::Options o;
  o.horloge = std::make_unique<plateforme::essai::HorlogeManuelle>();
  o.reglages = Reglages::de_construction();
  o.fils = 1;
  o.fils_bloquants = 1;
  // The system's provider replaces the recording double here; both actions return false and the
  // pin stays.
  o.nuage = plateforme::nuage_systeme();
  Appli linux_seul(std::move(o));
  EXPECT_FALSE(agir_icloud(linux_seul, "telecharger", fichier));
  EXPECT_FALSE(agir_icloud(linux_seul, "expulser", fichier));
  EXPECT_EQ(epingle(fichier), "1");
}

// HOME three components deep, as /home/<user>: the library root has four and
// is never looked at; a project folder of an activity has six.
TEST_F(ActionsICloud, LaRacineDeLaBibliothequeNeGardeRien) {
  ASSERT_EQ(std::distance(racine.begin(), racine.end()), 3) << racine;
  definir("HOME", racine.string());
  const auto bibli = racine / "VRIX";
  const auto projet = bibli / "Studio" / "Chanson";
  const auto fichier = projet / "kick.wav";
  fs::create_directories(projet);
  ecrire(fichier, "k");
  ecrire(bibli / std::string(MARQUE_GARDER), "");
  epingler(projet, true);
  EXPECT_FALSE(garde_sur_le_mac(fichier));
  EXPECT_EQ(garde_au_dessus(projet), std::nullopt);
  // The library's marker has no effect, so the eviction goes through and also takes the pin off
  // the project folder above the file.
  EXPECT_TRUE(agir_icloud(*app, "expulser", fichier));
  EXPECT_EQ(epingle(projet), std::nullopt);

  ecrire(projet / std::string(MARQUE_GARDER), "");
  epingler(projet, true);
  EXPECT_TRUE(garde_sur_le_mac(fichier));
  EXPECT_EQ(garde_au_dessus(fichier), projet);
  // The search starts strictly above its argument, so the project's own marker counts for the file
  // but not for the project.
  EXPECT_EQ(garde_au_dessus(projet), std::nullopt);
  EXPECT_FALSE(agir_icloud(*app, "expulser", fichier));
  EXPECT_EQ(epingle(projet), "1");
  EXPECT_EQ(nuage->demandes(), (Demandes{{"expulser", fichier}}));
}

}  // namespace
}  // namespace vrix::stockage
