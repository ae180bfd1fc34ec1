// The watch of the followed folders as the application starts it: at launch
// for every active folder, and when a folder is chosen while running.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/demarrer.hpp"
#include "app/taches_lancement.hpp"
#include "dossiers/suivi_mac_veille.hpp"
#include "miroir/etat.hpp"
#include "noyau/changements.hpp"
#include "plateforme/essai/changements_essai.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using Chemins = std::vector<fs::path>;

class VeilleAuLancement : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    source = std::make_shared<plateforme::essai::ChangementsEssai>();
    poser_changements(*app, source);
    suivi_mac::installer_rejeu(*app, [](Appli&, const std::string&, const fs::path&, Chemins) {});
  }
  // The activation schedules a mirror task that the end of the test drops.
  void TearDown() override {
    AppliEssai::TearDown();
    miroir::boucle_prevue = false;
  }
  void etat(const std::string& org, const fs::path& dossier, bool actif) {
    miroir::Etat e;
    e.org = org;
    e.racine = dossier.string();
    e.actif = actif;
    miroir::ecrire_etat(*app, e);
  }

  std::shared_ptr<plateforme::essai::ChangementsEssai> source;
};

TEST_F(VeilleAuLancement, UnFilParDossierActifUnSeulPourDeuxEtatsDuMemeDossier) {
  const auto musique = maison / "Musique";
  etat("0e0e0000-0000-4000-8000-0000000000d4", maison / "Projets", true);
  etat("0e0e0000-0000-4000-8000-0000000000a1", musique, true);
  etat("0e0e0000-0000-4000-8000-0000000000b2", musique.string() + "/", true);
  etat("0e0e0000-0000-4000-8000-0000000000c3", maison / "Inactif", false);
  const auto& table = taches_lancement();
  const auto r6 = std::find_if(table.begin(), table.end(), [](const Rangee& r) { return r.numero == 6; });
  ASSERT_NE(r6, table.end());
  EXPECT_EQ(r6->nom, "suivi_mac::veiller");
  ASSERT_TRUE(lancer_rangee(*app, *r6, lanceur_fond(*app)));
  ASSERT_TRUE(source->attendre_guettes(2, 10s));
  ASSERT_TRUE(source->attendre_repos(maison / "Projets", 10s));
  // Each folder's thread watches in its own time.
  auto guettes = source->guettes();
  std::sort(guettes.begin(), guettes.end());
  EXPECT_EQ(guettes, (Chemins{musique, maison / "Projets"}));
  EXPECT_EQ(source->demandes(), 2u);
}

TEST_F(VeilleAuLancement, UnDossierChoisiEnMarcheEstVeilleAussitot) {
  const auto musique = maison / "Musique";
  // Nothing installed: the mirror is on, the folder unwatched.
  miroir::activer(*app, "0e0e0000-0000-4000-8000-0000000000a1", musique.string());
  enregistrer_etats(*app);
  miroir::activer(*app, "0e0e0000-0000-4000-8000-0000000000b2", (maison / "Autre").string());
  ASSERT_TRUE(source->attendre_guettes(1, 10s));
  ASSERT_TRUE(source->attendre_repos(maison / "Autre", 10s));
  EXPECT_EQ(source->guettes(), Chemins{maison / "Autre"});
  EXPECT_EQ(source->demandes(), 1u);
}

}  // namespace
}  // namespace vrix::main
