// The session read from the real WebKitGTK cookie store, after the service
// double (the site) signed the user in through its login return.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/demarrer.hpp"
#include "noyau/lancement.hpp"
#include "service/session.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class SessionGtk : public BacASable {};

TEST_F(SessionGtk, ConnexionParLeSitePuisLectureDuMagasinDeCookies) {
  double_service::Options options;
  options.dossier_certificats = racine / "certificats";
  double_service::DoubleService service(options);
  auto demarre = service.demarrer();
  ASSERT_TRUE(demarre) << demarre.error();
  const std::string site = service.site();
  definir("VRIX_TEST_SITE", site);
  definir("VRIX_TEST_AC", service.ac().string());
  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000a1", "ana@exemple.test"};
  service.autoriser_code("code-essai", ana);
  // Chunks, as a long session makes them.
  service.regler_cookie(double_service::FormeCookie::Base64, 400);

  std::thread pilote;
  std::atomic<bool> termine = false;
  main::Lancement l;
  l.dossier_travail = racine.string();
  l.detruire_appli = true;
  l.avant_boucle = [&](Appli& app) {
    pilote = std::thread([&] {
      auto fin = [&](int code) {
        app.bureau().sortir(code);
        termine = code == 0;
      };
      std::shared_ptr<plateforme::Fenetre> p;
      if (!attendre([&] { return (p = app.bureau().fenetre(main::LIBELLE_PRINCIPALE)) != nullptr; }, 20s)) {
        ADD_FAILURE() << "« principale » n'a pas été créée";
        return fin(1);
      }
      if (!attendre([&] { return p->adresse() == site + "/app/projects"; }, 40s)) {
        ADD_FAILURE() << p->adresse();
        return fin(1);
      }
      EXPECT_EQ(session::lire(app), std::nullopt);
      p->naviguer(site + "/auth/callback?code=code-essai");
      std::optional<session::Session> s;
      EXPECT_TRUE(attendre([&] { return (s = session::lire(app)).has_value(); }, 30s)) << p->adresse();
      if (s) {
        EXPECT_EQ(s->reference, service.reference());
        EXPECT_EQ(s->utilisateur, ana.id);
        EXPECT_EQ(s->courriel, ana.email);
        EXPECT_EQ(session::expiration(s->jeton), service.maintenant() + 3600);
        EXPECT_NE(s->cookies.find("sb-" + service.reference() + "-auth-token.1="), std::string::npos);
        EXPECT_TRUE(session::etat(app).jeton_valide);
      }
      fin(0);
    });
  };
  const int code = main::demarrer(std::move(l));
  if (pilote.joinable()) pilote.join();
  service.arreter();
  EXPECT_TRUE(termine);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::essai
