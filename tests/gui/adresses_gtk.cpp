// Places of the site opened in the real web view, with the service double as
// the site: every address the check lets through reaches the site's host as
// WebKit reads it, whatever libcurl made of the text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/demarrer.hpp"
#include "app/fenetre_principale.hpp"
#include "noyau/appli.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class AdressesGtk : public BacASable {};

TEST_F(AdressesGtk, ChaqueAdresseAccepteeAtteintLHoteDuSite) {
  double_service::Options options;
  options.dossier_certificats = racine / "certificats";
  double_service::DoubleService service(options);
  auto demarre = service.demarrer();
  ASSERT_TRUE(demarre) << demarre.error();
  const std::string site = service.site();
  const std::string autorite = fmt::format("localhost:{}", service.port());
  definir("VRIX_TEST_SITE", site);
  definir("VRIX_TEST_AC", service.ac().string());

  struct Cas {
    std::string place;
    bool acceptee;
  };
  const std::vector<Cas> cas = {
      {"desktop", true},
      {"/app/projects?vu=1#haut", true},
      {fmt::format("httpS://LocalHost:{}/desktop?b=2", service.port()), true},
      {"HTTPS://evil.example/", true},  // a path of the site
      {"/@evil.example", true},
      {fmt::format("https://evil.example\\@{}/x", autorite), false},
      {fmt::format("https://evil.example%2F.{}/", autorite), false},
      {fmt::format("https://{}\t.evil.example/", autorite), false},
      {fmt::format("https://moi@{}/", autorite), false},
  };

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
      if (!attendre([&] { return (p = app.bureau().fenetre("principale")) != nullptr; }, 20s)) {
        ADD_FAILURE() << "« principale » n'a pas été créée";
        return fin(1);
      }
      // The opening page moves on to the site by itself first.
      if (!attendre([&] { return p->adresse() == site + "/app/projects"; }, 40s)) {
        ADD_FAILURE() << p->adresse();
        return fin(1);
      }
      for (const auto& [place, acceptee] : cas) {
        auto adresse = main::adresse_sur_site(app.reglages(), place);
        EXPECT_EQ(adresse.has_value(), acceptee) << place;
        if (!adresse) continue;
        service.vider_journal();
        main::ouvrir_sur_site(app, place);
        // Where WebKit went: the address it shows, and the request the site saw.
        EXPECT_TRUE(attendre([&] { return p->adresse() == *adresse; }, 20s))
            << place << " : " << *adresse << " ; la vue est sur " << p->adresse();
        if (!adresse->starts_with(site + "/")) {
          ADD_FAILURE() << place << " : " << *adresse;
          continue;
        }
        const std::string cible = adresse->substr(site.size(), adresse->find('#') - site.size());
        EXPECT_TRUE(attendre(
            [&] {
              for (const auto& r : service.journal()) {
                auto hote = r.entetes.find("host");
                if (r.cible == cible && hote != r.entetes.end() && hote->second == autorite) return true;
              }
              return false;
            },
            20s))
            << place << " : le site n'a pas vu " << cible;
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
