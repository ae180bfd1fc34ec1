// Places of the site opened in the real web view, with the service double as
// the site: every address the check lets through reaches the site's host as
// WebKit reads it, whatever libcurl made of the text.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "app/fenetre_principale.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class AdressesGtk : public AvecSiteDouble {};

TEST_F(AdressesGtk, ChaqueAdresseAccepteeAtteintLHoteDuSite) {
  const std::string autorite = fmt::format("localhost:{}", service->port());

  struct Cas {
    std::string place;
    bool acceptee;
  };
  const std::vector<Cas> cas = {
      {"desktop", true},
      {"/app/projects?vu=1#haut", true},
      {fmt::format("httpS://LocalHost:{}/desktop?b=2", service->port()), true},
      {"HTTPS://evil.example/", true},  // a path of the site
      {"/@evil.example", true},
      {fmt::format("https://evil.example\\@{}/x", autorite), false},
      {fmt::format("https://evil.example%2F.{}/", autorite), false},
      {fmt::format("https://{}\t.evil.example/", autorite), false},
      {fmt::format("https://moi@{}/", autorite), false},
  };

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    for (const auto& [place, acceptee] : cas) {
      auto adresse = main::adresse_sur_site(app.reglages(), place);
      EXPECT_EQ(adresse.has_value(), acceptee) << place;
      if (!adresse) continue;
      service->vider_journal();
      main::ouvrir_sur_site(app, place);
      // Where WebKit went: the address it shows, and the request the site saw.
      EXPECT_TRUE(attendre([&] { return p.adresse() == *adresse; }, 20s))
          << place << " : " << *adresse << " ; la vue est sur " << p.adresse();
      if (!adresse->starts_with(site + "/")) {
        ADD_FAILURE() << place << " : " << *adresse;
        continue;
      }
      const std::string cible = adresse->substr(site.size(), adresse->find('#') - site.size());
      EXPECT_TRUE(attendre(
          [&] {
            for (const auto& r : service->journal()) {
              auto hote = r.entetes.find("host");
              if (r.cible == cible && hote != r.entetes.end() && hote->second == autorite) return true;
            }
            return false;
          },
          20s))
          << place << " : le site n'a pas vu " << cible;
    }
  });
}

}  // namespace
}  // namespace vrix::essai
