#include "app/voisins_depot.hpp"

#include <gtest/gtest.h>

#include "miroir/faits.hpp"
#include "tests/envoi_essai.hpp"

namespace vrix::main {
namespace {

using Demandes = std::vector<std::pair<std::string, std::filesystem::path>>;

class EnvoiDepuisICloud : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    depot::installer_voisins(*app, voisins_depot());
    nuage->repondre_telecharger(true);
    nuage->repondre_expulser(true);
  }
  void TearDown() override {
    depot::installer_voisins(*app, {});
    EnvoiEssai::TearDown();
  }
  depot::Version version(const fs::path& chemin) {
    return {.chemin = chemin, .nom = chemin.filename().string(), .nature = "piste", .projet = essai::PROJET_ENVOI,
            .dossier_projet = "P", .attendre_icloud = true};
  }
};

// Already down, it still counts as brought down by us: it goes back to iCloud.
TEST_F(EnvoiDepuisICloud, UnFichierDejaLaRepartDansICloudApresLEnvoi) {
  const auto chemin = fichier("P/Audio/a.wav", "aaa");
  auto id = mener(depot::envoyer_version(*app, version(chemin)));
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(miroir::est_rapatrie(*app, chemin));
  EXPECT_EQ(nuage->demandes(), (Demandes{{"expulser", chemin}}));

  // Not asked to wait, but brought down earlier: handed back as well.
  ecrire(chemin, "aaa 2");
  dater(chemin, 1'600'000'100);
  auto v = version(chemin);
  v.attendre_icloud = false;
  ASSERT_TRUE(mener(depot::envoyer_version(*app, v)));
  EXPECT_EQ(nuage->demandes().size(), 2u);
}

TEST_F(EnvoiDepuisICloud, UnFichierQuiNeDescendJamais) {
  const auto chemin = fichier("P/b.wav", "bbb");
  nuage->marquer(chemin);
  const auto debut = secondes();
  auto id = mener(depot::envoyer_version(*app, version(chemin)), std::chrono::milliseconds(250));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "iCloud n'a pas rendu le fichier en une heure");
  // Polls 0, 480, … 14,400: one request every two minutes.
  EXPECT_EQ(nuage->demandes(), Demandes(31, {"telecharger", chemin}));
  EXPECT_EQ(secondes() - debut, 3600);
  EXPECT_TRUE(d->journal().empty());
  rien_ne_reste(chemin, "");
}

}  // namespace
}  // namespace vrix::main
