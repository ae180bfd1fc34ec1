#include "plateforme/nuage.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "plateforme/essai/nuage_essai.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;
using vrix::essai::BacASable;

// One contract for the system's cloud files and their double: left alone,
// nothing is a placeholder and neither request is taken.
template <class T>
class ContratNuage : public BacASable {
 protected:
  std::unique_ptr<Nuage> nouveau() {
    if constexpr (std::is_same_v<T, essai::NuageEssai>) {
      return std::make_unique<essai::NuageEssai>();
    } else {
      return nuage_systeme();
    }
  }
};

struct Systeme {};
using Nuages = ::testing::Types<Systeme, essai::NuageEssai>;
TYPED_TEST_SUITE(ContratNuage, Nuages);

TYPED_TEST(ContratNuage, RienNEstSubstitutEtAucuneDemandeNAboutit) {
  auto nuage = this->nouveau();
  const auto fichier = this->racine / "son.wav";
  this->ecrire(fichier, "abc");
  fs::create_directory(this->racine / "dossier");
  fs::create_symlink(this->racine / "absent", this->racine / "lien-mort");
  for (const auto& chemin : {fichier, this->racine / "dossier", this->racine / "lien-mort", this->racine / "absent"}) {
    EXPECT_FALSE(nuage->sans_donnees(chemin)) << chemin;
    EXPECT_FALSE(nuage->telecharger(chemin)) << chemin;
    EXPECT_FALSE(nuage->expulser(chemin)) << chemin;
  }
  EXPECT_EQ(BacASable::lire(fichier), "abc");
}

// Linux has no provider; the double plays one, so the callers' provider path runs in tests.
TEST(NuageSysteme, AucunFournisseur) { EXPECT_FALSE(nuage_systeme()->present()); }

// Tests of the whole program set the figure; the double is roomy unless told,
// and asks the volume when told nothing.
class PlaceLibre : public BacASable {};
TEST_F(PlaceLibre, FixeeParLEssaiSinonCelleDuVolume) {
  definir("VRIX_TEST_PLACE_LIBRE", "123456789");
  EXPECT_EQ(nuage_systeme()->place_libre(racine), 123456789u);
  definir("VRIX_TEST_PLACE_LIBRE", std::nullopt);
  EXPECT_EQ(nuage_systeme()->place_libre("/proc"), 0u);
  essai::NuageEssai double_;
  EXPECT_EQ(double_.place_libre(racine), essai::NuageEssai::PLACE_PAR_DEFAUT);
  double_.fixer_place_libre(std::nullopt);
  EXPECT_EQ(double_.place_libre("/proc"), 0u);
}

// The birth time, links followed; nothing for what is not there. The file
// system may keep no birth time at all: then none, never a made-up one.
TEST_F(PlaceLibre, CreationDuFichierSuitLesLiens) {
  const auto avant = static_cast<std::uint64_t>(::time(nullptr));
  const auto fichier = racine / "neuf.wav";
  ecrire(fichier, "abc");
  fs::create_symlink(fichier, racine / "lien");
  const auto nuage = nuage_systeme();
  const auto cree = nuage->creation(fichier);
  if (cree) {
    EXPECT_GE(*cree + 1, avant);
    EXPECT_LE(*cree, static_cast<std::uint64_t>(::time(nullptr)));
  }
  EXPECT_EQ(nuage->creation(racine / "lien"), cree);
  EXPECT_EQ(nuage->creation(racine / "absent"), std::nullopt);
  EXPECT_EQ(nuage->creation(racine / "lien-vers-rien"), std::nullopt);

  essai::NuageEssai double_;
  EXPECT_EQ(double_.creation(fichier), std::nullopt);
  double_.fixer_creation(fichier, 1'700'000'000);
  EXPECT_EQ(double_.creation(fichier), 1'700'000'000u);
  double_.fixer_creation(fichier, std::nullopt);
  EXPECT_EQ(double_.creation(fichier), std::nullopt);
}

TEST(NuageDouble, MarquesEffaceesEtDemandesNotees) {
  essai::NuageEssai nuage;
  EXPECT_TRUE(nuage.present());
  nuage.marquer("/a/b.wav");
  EXPECT_TRUE(nuage.sans_donnees("/a/b.wav"));
  EXPECT_FALSE(nuage.sans_donnees("/a"));
  EXPECT_FALSE(nuage.telecharger("/a/b.wav"));
  nuage.repondre_telecharger(true);
  EXPECT_TRUE(nuage.telecharger("/a/b.wav"));
  nuage.effacer("/a/b.wav");
  EXPECT_FALSE(nuage.sans_donnees("/a/b.wav"));
  nuage.repondre_expulser(true);
  EXPECT_TRUE(nuage.expulser("/a/c.wav"));
  using D = std::pair<std::string, std::filesystem::path>;
  EXPECT_EQ(nuage.demandes(), (std::vector<D>{{"telecharger", "/a/b.wav"}, {"telecharger", "/a/b.wav"},
                                              {"expulser", "/a/c.wav"}}));
}

}  // namespace
}  // namespace vrix::plateforme
