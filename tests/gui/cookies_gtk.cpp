// The real web view's cookie store lives in the persistent cookie file.
#include <gtest/gtest.h>

#include "plateforme/bureau.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {
namespace {

// Sets a cookie through a window of one desktop object, lets that object go out of scope, then
// reads the cookie back through a second one given the same storage paths. The two runs share no
// object but the paths, so the files under the sandbox are the link between them.
class CookiesGtk : public BacASable {};

TEST_F(CookiesGtk, UnCookieSurvitALaFermetureDuBureau) {
  const plateforme::Bureau::Stockage stockage{racine / "web", racine / "cache", racine / "web/cookies.sqlite"};
  const plateforme::Cookie c{.nom = "sb-jeton", .valeur = "v1", .domaine = "vrix.test", .chemin = "/",
                             .expire = 4102444800, .securise = true, .http_seulement = true};
  {
    auto b = plateforme::bureau_reel();
    ASSERT_TRUE(b);
    (*b)->stockage(stockage);
    ASSERT_TRUE((*b)->construire());
    auto f = (*b)->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 100, .hauteur = 100});
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE((*f)->poser_cookie(c));
  }
  EXPECT_TRUE(fs::exists(stockage.cookies));
  auto b = plateforme::bureau_reel();
  ASSERT_TRUE(b);
  (*b)->stockage(stockage);
  ASSERT_TRUE((*b)->construire());
  auto f = (*b)->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 100, .hauteur = 100});
  ASSERT_TRUE(f);
  auto cookies = (*f)->cookies_de("https://vrix.test/");
  ASSERT_TRUE(cookies) << cookies.error();
  // Stops the test on a wrong count, because the lines below index element 0, which an empty list
  // does not have.
  ASSERT_EQ(cookies->size(), 1u);
  EXPECT_EQ((*cookies)[0].valeur, "v1");
  EXPECT_TRUE((*cookies)[0].http_seulement);
}

}  // namespace
}  // namespace vrix::essai
