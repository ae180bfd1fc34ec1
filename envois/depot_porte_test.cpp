/*
 * Checks the order of service, the moment the focus flag is read, and the return of permits when a
 * holder is dropped. The fixture starts each request as a coroutine on the application's runtime
 * and parks the Permis it obtains in a map, so the test thread decides when to release it. Because
 * requests start on another executor, a test waits for one to be held or queued before it makes
 * the next.
 */
#include "envois/depot_porte.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "noyau/lancement.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::depot {
namespace {

using namespace std::chrono_literals;

// Holders started on the application's runtime, in the order the test asks.
class Guichet : public essai::AppliEssai {
 protected:
  // The flag and the gate belong to the whole process, so a test that stopped early must not leave
  // the focus on or gate permits held for the next one.
  void TearDown() override {
    main::FOCUS_PRINCIPALE = false;
    {
      std::lock_guard l(verrou);
      tenus.clear();
    }
    AppliEssai::TearDown();
  }

  template <class F>
  void demander(const std::string& nom, F prendre) {
    asio::co_spawn(
        app->executeur(),
        [this, nom, prendre]() -> asio::awaitable<void> {
          auto p = co_await prendre();
          std::lock_guard l(verrou);
          ordre.push_back(nom);
          // A name must not still be held when it is asked for again: emplace keeps the existing
          // entry and would not store the new permit.
          tenus.emplace(nom, std::move(p));
        },
        asio::detached);
  }
  bool tient(const std::string& nom) {
    return essai::attendre([&] {
      std::lock_guard l(verrou);
      return tenus.contains(nom);
    });
  }
  void lacher(const std::string& nom) {
    // Declared before the lock so that it is destroyed after it: the permits go back, and waiters
    // are resumed, without verrou held.
    Semaphore::Permis p;
    std::lock_guard l(verrou);
    p = std::move(tenus.at(nom));
    tenus.erase(nom);
  }
  std::vector<std::string> servis() {
    std::lock_guard l(verrou);
    return ordre;
  }

  std::mutex verrou;
  std::map<std::string, Semaphore::Permis> tenus;
  std::vector<std::string> ordre;
};

TEST_F(Guichet, ServisDansLOrdreOuIlsOntDemande) {
  Semaphore s(3);
  demander("un", [&] { return s.prendre(1); });
  ASSERT_TRUE(tient("un"));
  demander("trois", [&] { return s.prendre(3); });
  // Without this wait the two requests could reach the semaphore in either order.
  ASSERT_TRUE(essai::attendre([&] { return s.en_attente() == 1; }));
  // Two permits are free, yet the one who asked for three goes first.
  demander("apres", [&] { return s.prendre(1); });
  ASSERT_TRUE(essai::attendre([&] { return s.en_attente() == 2; }));
  EXPECT_EQ(s.libres(), 2u);
  lacher("un");
  ASSERT_TRUE(tient("trois"));
  // No wait is needed for the counts: lacher runs rendre on this thread, which frees 1, making 3,
  // and gives all 3 to "trois" before returning.
  EXPECT_EQ(s.en_attente(), 1u);
  EXPECT_EQ(s.libres(), 0u);
  lacher("trois");
  ASSERT_TRUE(tient("apres"));
  EXPECT_EQ(s.libres(), 2u);
  lacher("apres");
  EXPECT_EQ(s.libres(), 3u);
  EXPECT_EQ(servis(), (std::vector<std::string>{"un", "trois", "apres"}));
  // Asking for more than there is means all of them.
  demander("tout", [&] { return s.prendre(7); });
  ASSERT_TRUE(tient("tout"));
  EXPECT_EQ(s.libres(), 0u);
  lacher("tout");
}

// The focus is read when a request asks, not when it is served.
TEST_F(Guichet, LaPorteLitLeFocusAuMomentDeDemander) {
  auto& g = semaphore_porte();
  demander("sans focus", porte);
  ASSERT_TRUE(tient("sans focus"));
  EXPECT_EQ(g.libres(), 2u);
  main::FOCUS_PRINCIPALE = true;
  demander("focus", porte);
  ASSERT_TRUE(essai::attendre([&] { return g.en_attente() == 1; }));
  // Only once "focus" is queued may the flag change, since porte reads it when its coroutine runs;
  // that request keeps asking for 3 and the next asks for 1.
  main::FOCUS_PRINCIPALE = false;
  demander("apres", porte);
  ASSERT_TRUE(essai::attendre([&] { return g.en_attente() == 2; }));
  lacher("sans focus");
  ASSERT_TRUE(tient("focus"));
  EXPECT_EQ(g.libres(), 0u);
  lacher("focus");
  ASSERT_TRUE(tient("apres"));
  EXPECT_EQ(g.libres(), 2u);
  lacher("apres");
  EXPECT_EQ(g.libres(), PERMIS_PORTE);
}

// A holder that never resumes (its wait dropped) still gives its permits back.
TEST_F(Guichet, UnDemandeurAbandonneRendSesPermis) {
  auto& g = semaphore_porte();
  main::FOCUS_PRINCIPALE = true;
  std::atomic<bool> fini = false;
  asio::co_spawn(
      app->executeur(),
      [this, &fini]() -> asio::awaitable<void> {
        auto p = co_await porte();
        co_await app->horloge().attendre(1h);
        fini = true;
      },
      asio::detached);
  // The coroutine reaches the clock only after porte has given it all three permits, hence zero
  // free below.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  EXPECT_EQ(g.libres(), 0u);
  main::FOCUS_PRINCIPALE = false;
  demander("suivant", porte);
  ASSERT_TRUE(essai::attendre([&] { return g.en_attente() == 1; }));
  horloge->abandonner();
  ASSERT_TRUE(tient("suivant"));
  EXPECT_FALSE(fini);
  lacher("suivant");
  EXPECT_TRUE(essai::attendre([&] { return g.libres() == PERMIS_PORTE; }));
}

}  // namespace
}  // namespace vrix::depot
