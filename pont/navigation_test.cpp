#include "pont/navigation.hpp"

#include <gtest/gtest.h>

#include "base/url.hpp"

namespace vrix {
namespace {

std::string repeter(std::string_view t, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += t;
  return r;
}

TEST(AdresseCourte, SchemaHoteEtCheminCoupe) {
  const std::string long80(80, 'a');
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"https://vrix.app/app/projects?x=1#f", "https://vrix.app/app/projects"},
      {"https://vrix.app:8443/a", "https://vrix.app/a"},
      {"https://vrix.app/" + std::string(79, 'a'), "https://vrix.app/" + std::string(79, 'a')},
      {"https://vrix.app/" + long80, "https://vrix.app/" + std::string(79, 'a') + "…"},
      {"vrix-local://localhost/ouverture.html", "vrix-local://localhost/ouverture.html"},
      // Cut on characters, never inside one.
      {"https://vrix.app/" + repeter("é", 90), "https://vrix.app/" + repeter("é", 79) + "…"},
      {"pas une adresse", "pas une adresse"},
      {"https://moi:secret@vrix.app/p?jeton=x", "https://vrix.app/p"},
      {"https://a@b@vrix.app/p", "https://vrix.app/p"},
  };
  for (const auto& [entree, attendu] : cas) EXPECT_EQ(navigation::adresse_courte(entree), attendu) << entree;
}

TEST(Url, OrigineEtHote) {
  auto a = url::analyser("HTTPS://Vrix.App:8443/p?q=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->origine(), "https://vrix.app:8443");
  EXPECT_EQ(a->chemin, "/p");
  EXPECT_EQ(a->requete, "q=1");
  EXPECT_EQ(url::analyser("https://vrix.app")->origine(), "https://vrix.app");
  EXPECT_FALSE(url::analyser("/chemin/seul"));
  EXPECT_FALSE(url::analyser("https://vrix.app/a b"));
  EXPECT_TRUE(url::sur_hote("vrix.app", "vrix.app"));
  EXPECT_TRUE(url::sur_hote("api.vrix.app", "vrix.app"));
  EXPECT_FALSE(url::sur_hote("vrix.appx", "vrix.app"));
  EXPECT_FALSE(url::sur_hote("evilvrix.app", "vrix.app"));
  EXPECT_FALSE(url::sur_hote(".vrix.app", "vrix.app"));
}

}  // namespace
}  // namespace vrix
