// The session read from the real WebKitGTK cookie store, after the service
// double (the site) signed the user in through its login return.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "service/session.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class SessionGtk : public AvecSiteDouble {};

TEST_F(SessionGtk, ConnexionParLeSitePuisLectureDuMagasinDeCookies) {
  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000a1", "ana@exemple.test"};
  service->autoriser_code("code-essai", ana);
  // Chunks, as a long session makes them.
  service->regler_cookie(double_service::FormeCookie::Base64, 400);

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    EXPECT_EQ(session::lire(app), std::nullopt);
    p.naviguer(site + "/auth/callback?code=code-essai");
    std::optional<session::Session> s;
    EXPECT_TRUE(attendre([&] { return (s = session::lire(app)).has_value(); }, 30s)) << p.adresse();
    if (s) {
      EXPECT_EQ(s->reference, service->reference());
      EXPECT_EQ(s->utilisateur, ana.id);
      EXPECT_EQ(s->courriel, ana.email);
      EXPECT_EQ(session::expiration(s->jeton), service->maintenant() + 3600);
      EXPECT_NE(s->cookies.find("sb-" + service->reference() + "-auth-token.1="), std::string::npos);
      EXPECT_TRUE(session::etat(app).jeton_valide);
    }
  });
}

}  // namespace
}  // namespace vrix::essai
