/*
 * Checks what an opening does to its surroundings. A Finder failure puts its reason in the journal
 * and gives the user one fixed sentence. Background work gives way while the shared list of
 * openings is not empty, for 15 minutes at most, whereas the main executor goes straight on.
 */
#include "logiciels/ouvrir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "service/fond.hpp"
#include "tests/appli_essai.hpp"

namespace vrix {
namespace {

class EchecFinder : public essai::AppliEssai {};

TEST_F(EchecFinder, LaRaisonAuJournalUnePhrasePourLUtilisateur) {
  EXPECT_EQ(ouvrir::echec_finder(*app, "aucune application pour inode/directory"), "Le Finder n'a pas pu l'ouvrir.");
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find(" Finder : aucune application pour inode/directory\n"), std::string::npos) << journal;
}

class CederALOuverture : public essai::AppliEssai {
 protected:
  void TearDown() override {
    // The list belongs to the process and not to the application: an entry left behind would hold
    // back the next test.
    ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.clear(); });
    AppliEssai::TearDown();
  }
  // Moves the clock 1 s at a time while `f` waits on it; the seconds it took.
  int secondes_avant(std::future<void>& f) {
    int n = 0;
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Only seconds during which something was really asleep are counted.
      if (horloge->attendre_en_attente(1, std::chrono::milliseconds(5))) {
        horloge->avancer(std::chrono::seconds(1));
        ++n;
      }
    }
    return n;
  }
};

TEST_F(CederALOuverture, LeFondAttendLaFinDeLOuvertureOuQuinzeMinutes) {
  ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.push_back("p1"); });
  auto f = asio::co_spawn(fond::runtime().executeur(), ouvrir::ceder_a_l_ouverture(*app), asio::use_future);
  // Thirty seconds in a row the coroutine is found asleep again, so it has not given up early.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(horloge->attendre_en_attente(1, std::chrono::seconds(5)));
    horloge->avancer(std::chrono::seconds(1));
  }
  ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.clear(); });
  // The end of the opening is noticed within a second of the clock.
  EXPECT_LE(secondes_avant(f), 1);

  ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.push_back("p2"); });
  auto g = asio::co_spawn(fond::runtime().executeur(), ouvrir::ceder_a_l_ouverture(*app), asio::use_future);
  // The entry stays in the list, so only the limit ends this wait: 15 × 60 s.
  EXPECT_EQ(secondes_avant(g), 900);

  // The main runtime never waits.
  auto h = asio::co_spawn(app->executeur(), ouvrir::ceder_a_l_ouverture(*app), asio::use_future);
  EXPECT_EQ(h.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(horloge->en_attente(), 0u);
}

}  // namespace
}  // namespace vrix
