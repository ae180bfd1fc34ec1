#include "app/fenetre_principale.hpp"

#include <gtest/gtest.h>

#include "app/appli.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

TEST(AdresseSurSite, SeulementLeSiteEnHttps) {
  Reglages r = Reglages::de_construction();
  r.site = "https://vrix.app";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"desktop", "https://vrix.app/desktop"},
      {"/desktop", "https://vrix.app/desktop"},
      {"", "https://vrix.app/"},
      {"https://vrix.app/app/projects?x=1", "https://vrix.app/app/projects?x=1"},
      {"https://studio.vrix.app/a", "https://studio.vrix.app/a"},
      {"http://vrix.app/desktop", std::nullopt},
      {"https://autre.exemple/desktop", std::nullopt},
      {"https://vrix.app.exemple/desktop", std::nullopt},
      {"https://evilvrix.app/", std::nullopt},
      {"https://", std::nullopt},
      {"https://vrix.app/a b", std::nullopt},
  };
  for (const auto& [place, attendu] : cas) EXPECT_EQ(main::adresse_sur_site(r, place), attendu) << place;
}

TEST(AdresseSurSite, SiteDEssaiAvecPort) {
  Reglages r = Reglages::de_construction();
  r.site = "https://site.essai:8443";
  EXPECT_EQ(main::adresse_sur_site(r, "/desktop"), "https://site.essai:8443/desktop");
}

class Accueil : public essai::BacASable {};

TEST_F(Accueil, TantQueLeMarqueurManque) {
  Appli app;
  EXPECT_TRUE(main::accueil_a_montrer(app));
  ecrire(donnees() / "accueil-vu", "");
  EXPECT_FALSE(main::accueil_a_montrer(app));
}

TEST_F(Accueil, MarqueursDeLaFenetre) {
  Appli app;
  auto m = main::lire_marqueurs(app);
  EXPECT_EQ(m.arguments_navigateur, "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  EXPECT_TRUE(m.focus);

  ecrire(donnees() / "affichage-sans-gpu", "");
  ecrire(donnees() / "relance-discrete", "");
  m = main::lire_marqueurs(app);
  EXPECT_EQ(m.arguments_navigateur,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu");
  EXPECT_FALSE(m.focus);
  EXPECT_FALSE(fs::exists(donnees() / "relance-discrete"));
  EXPECT_TRUE(fs::exists(donnees() / "affichage-sans-gpu"));
  // The discreet relaunch is consumed: the next build is focused again.
  EXPECT_TRUE(main::lire_marqueurs(app).focus);
}

}  // namespace
}  // namespace vrix
