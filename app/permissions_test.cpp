#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <future>

#include "reglages_construction.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::permissions {
namespace {

using namespace std::chrono_literals;
using essai::compter;

class Permissions : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    ACCESSIBILITE = 0;
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  std::string version() const { return construction::version; }

  // The disk access check on a thread of its own, as at launch; the dialog it
  // opens, if any, answered with `accepter`. Answers whether one opened.
  bool verifier_disque(bool accepter) {
    auto fin = std::async(std::launch::async, [this] { acces_disque(*app); });
    bool ouvert = false;
    while (fin.wait_for(5ms) != std::future_status::ready) {
      if (auto d = bureau->dialogue_ouvert()) {
        ouvert = true;
        const auto& m = *d->message;
        EXPECT_EQ(m.titre, TITRE_DEMANDE);
        EXPECT_EQ(m.texte, TEXTE_DEMANDE);
        EXPECT_EQ(m.accepter, BOUTON_REGLAGES);
        EXPECT_EQ(m.annuler, BOUTON_PLUS_TARD);
        // The marker is written before the request shows.
        EXPECT_EQ(lire(donnees() / MARQUEUR_DISQUE), version());
        bureau->repondre_message(accepter);
      }
    }
    fin.get();
    return ouvert;
  }
};

TEST_F(Permissions, AccordeesSurCeSystemeAvecDesPointsDInterrogation) {
  acces_disque(*app);
  MemoireAccessibilite memoire;
  accessibilite(*app, memoire);
  const std::string j = journal();
  EXPECT_NE(j.find("accès complet au disque : accordé (VRIX " + version() + ", exigence : ?)\n"), std::string::npos) << j;
  EXPECT_NE(j.find("accessibilité : accordée (VRIX " + version() + ", cdhash ?)\n"), std::string::npos) << j;
  // Granted: the marker is neither read nor written, and nothing is asked.
  EXPECT_FALSE(fs::exists(donnees() / MARQUEUR_DISQUE));
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_TRUE(ouvreur->ouverts().empty());
}

TEST_F(Permissions, AccesDisqueRefuseDemandeUneFoisParVersion) {
  permissions->poser_acces_disque(false);
  permissions->poser_signature("identifier \"app.vrix.radivo\" and anchor apple generic", std::nullopt);
  // First launch of this version: the line, then the request; later.
  EXPECT_TRUE(verifier_disque(false));
  EXPECT_TRUE(ouvreur->ouverts().empty());
  const std::string ligne = "accès complet au disque : REFUSÉ (VRIX " + version() +
                            ", exigence : identifier \"app.vrix.radivo\" and anchor apple generic)\n";
  EXPECT_EQ(compter(journal(), ligne), 1u) << journal();
  // Second launch: the line again, no request (the marker may carry white space).
  ecrire(donnees() / MARQUEUR_DISQUE, " " + version() + "\n");
  EXPECT_FALSE(verifier_disque(true));
  EXPECT_EQ(compter(journal(), ligne), 2u);
  // The marker of an earlier version: asked again, and the settings open this time.
  ecrire(donnees() / MARQUEUR_DISQUE, "1.6.11");
  EXPECT_TRUE(verifier_disque(true));
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{std::string(ADRESSE_REGLAGES)});
}

TEST_F(Permissions, AccessibiliteAuPremierTourPuisAChaqueChangement) {
  MemoireAccessibilite memoire;
  permissions->poser_accessibilite(false);
  permissions->poser_signature(std::nullopt, "5c1d0e");
  accessibilite(*app, memoire);
  accessibilite(*app, memoire);
  const std::string refusee = "accessibilité : REFUSÉE (VRIX " + version() + ", cdhash 5c1d0e)\n";
  const std::string accordee = "accessibilité : accordée (VRIX " + version() + ", cdhash 5c1d0e)\n";
  EXPECT_EQ(compter(journal(), refusee), 1u);
  EXPECT_EQ(ACCESSIBILITE.load(), 1);
  // Granted while running: one line at the next check, none while nothing changes.
  permissions->poser_accessibilite(true);
  // The hash is read once: a later answer does not change the lines.
  permissions->poser_signature(std::nullopt, "autre");
  accessibilite(*app, memoire);
  accessibilite(*app, memoire);
  EXPECT_EQ(compter(journal(), accordee), 1u);
  EXPECT_EQ(ACCESSIBILITE.load(), 2);
  permissions->poser_accessibilite(false);
  accessibilite(*app, memoire);
  EXPECT_EQ(compter(journal(), refusee), 2u);
  EXPECT_EQ(compter(journal(), "accessibilité : "), 3u);
}

}  // namespace
}  // namespace vrix::permissions
