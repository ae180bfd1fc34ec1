// The studio's duplicate artist projects, as the launch schedules them: once,
// ten minutes after start, on the manual clock against the service double.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/taches_lancement.hpp"
#include "tests/attendre.hpp"
#include "tests/studio_essai.hpp"

namespace vrix::studio {
namespace {

using namespace std::chrono_literals;

class FreresAuLancement : public essai::StudioEssai {
 protected:
  // Row 21 on the application's own runtime, as the launch starts it.
  void lancer() {
    const auto& table = main::taches_lancement();
    const auto r = std::find_if(table.begin(), table.end(), [](const main::Rangee& x) { return x.numero == 21; });
    ASSERT_NE(r, table.end());
    EXPECT_EQ(r->nom, "main::tache_studio_differee");
    EXPECT_EQ(r->lieu, main::Lieu::Fond);
    main::LanceurFond ici = [this](std::string, std::function<asio::awaitable<void>()> tache) {
      asio::co_spawn(app->executeur(), tache(), asio::detached);
    };
    ASSERT_TRUE(main::lancer_rangee(*app, *r, ici));
    // The registry's writer sleeps on the clock too: the row is the one coroutine.
    ASSERT_TRUE(essai::attendre([&] { return horloge->coroutines_en_attente() == 1; }));
  }
  // Moves the clock, then lets what woke run out.
  void avancer(std::chrono::seconds s) {
    horloge->avancer(s);
    std::this_thread::sleep_for(100ms);
  }
};

TEST_F(FreresAuLancement, UneFoisDixMinutesApresLeDepart) {
  configurer(true);
  chanson("Ana", "Song", "Song v2", "M", "D");
  fichiers_du_site("D", 4, nullptr, "f");
  lancer();
  avancer(599s);
  EXPECT_TRUE(d->journal().empty());
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return fois("studio : « Song v2 » rattaché") == 1; }, 10s)) << journal_appli();
  EXPECT_EQ(fois("(4 fichier(s) déplacés sur le site)"), 1u);
  // Written just after the line.
  EXPECT_TRUE(essai::attendre([&] { return fs::exists(freres()) && lire(freres()) == R"(["D"])"; }));

  // Once: nothing more, however long the application runs.
  const auto requetes = d->journal().size();
  avancer(600s);
  avancer(3600s);
  EXPECT_EQ(d->journal().size(), requetes);
  EXPECT_EQ(fois("studio : "), 1u);
}

// No configuration, or a file that is not one: no request, no line, and the
// file stays as it was.
TEST_F(FreresAuLancement, SansConfigurationRienNeSePasse) {
  chanson("Ana", "Song", "Song v2", "M", "D");
  fichiers_du_site("D", 2, nullptr, "f");
  for (const std::string& texte : {std::string(), std::string(R"({"racine":"/Studio","actif":true,"lots":-1})")}) {
    if (!texte.empty()) ecrire(config(), texte);
    lancer();
    avancer(600s);
    ASSERT_TRUE(essai::attendre([&] { return horloge->coroutines_en_attente() == 0; }));
    EXPECT_TRUE(d->journal().empty());
    EXPECT_EQ(fois("studio : "), 0u);
    EXPECT_FALSE(fs::exists(freres()));
    if (!texte.empty()) {
      EXPECT_EQ(lire(config()), texte);
    }
  }
}

}  // namespace
}  // namespace vrix::studio
