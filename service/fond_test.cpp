/*
 * Checks the background runtime against a test application with a hand-driven clock: thread name
 * and priorities, panics, reports of held threads, and the end of its tasks. Thread facts are
 * gathered by voir on the thread under test and brought back through a future. Journal checks poll
 * the file, because its lines may be written after the task has finished.
 */
#include "service/fond.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/essai/fil_courant.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::fond {
namespace {

using plateforme::essai::FilCourant;
using plateforme::essai::fil_courant;

// Best-effort class (2), lowest level (7).
constexpr int IOPRIO_ABAISSEE = (2 << 13) | 7;

struct Vu {
  bool de_fond = false;
  FilCourant fil;
};

Vu voir() { return {est_fil_de_fond(), fil_courant()}; }

asio::awaitable<Vu> voir_bloquant(Appli& app) { co_return co_await bloquant(app, &voir); }

asio::awaitable<void> reveil_dans_une_heure(Appli& app, std::shared_ptr<std::atomic<bool>> reveillee) {
  co_await app.horloge().attendre(std::chrono::hours(1));
  *reveillee = true;
}

template <class T>
T attendre(std::future<T> f) {
  // A task that never ends fails the test after 30 seconds instead of hanging it.
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("sans fin");
  return f.get();
}

class Fond : public essai::AppliEssai {};

TEST_F(Fond, SesFilsSeNommentEtCedentLeurPriorite) {
  const int nice_du_processus = fil_courant().nice;
  auto sur_travailleur = attendre(asio::co_spawn(
      runtime(*app).executeur(), []() -> asio::awaitable<Vu> { co_return voir(); }, asio::use_future));
  // The coroutine starts on an io_ worker, but voir itself runs on a pool_ thread, so both groups
  // are checked.
  auto sur_bloquant = attendre(asio::co_spawn(runtime(*app).executeur(), voir_bloquant(*app), asio::use_future));
  for (const auto& vu : {sur_travailleur, sur_bloquant}) {
    EXPECT_TRUE(vu.de_fond);
    EXPECT_EQ(vu.fil.nom, "vrix-fond");
    // Lowering adds 10 to the process's nice value, capped at 19: 0 gives 10, and 12 gives 19.
    EXPECT_EQ(vu.fil.nice, std::min(nice_du_processus + 10, 19));
    EXPECT_EQ(vu.fil.ioprio, IOPRIO_ABAISSEE);
  }

  // The main runtime serves as the control: lowering one group of threads must leave the others as
  // they were.
  auto sur_principal = attendre(asio::co_spawn(
      app->executeur(), []() -> asio::awaitable<Vu> { co_return voir(); }, asio::use_future));
  EXPECT_FALSE(sur_principal.de_fond);
  EXPECT_NE(sur_principal.fil.nom, "vrix-fond");
  EXPECT_EQ(sur_principal.fil.nice, nice_du_processus);
  EXPECT_FALSE(est_fil_de_fond());
}

TEST_F(Fond, UneExceptionEstUnePaniqueDeLAppli) {
  // The co_return after the throw is never reached, but it is what makes this lambda a coroutine.
  lancer(*app, "essai-fond", []() -> asio::awaitable<void> {
    throw std::runtime_error("cassé");
    co_return;
  }());
  EXPECT_TRUE(essai::attendre([&] { return lire(donnees() / "journal.txt").find("cassé") != std::string::npos; }));
  EXPECT_NE(lire(donnees() / "journal.txt").find("panique"), std::string::npos);
}

// A handler that keeps its worker (a real sleep here, on purpose) is caught
// on each runtime; short handlers and the same sleep on a blocking pool say nothing.
TEST_F(Fond, UnTravailQuiTientUnFilEstSignaleAuJournal) {
  using namespace std::chrono_literals;
  const auto tenir = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  Appli& a = *app;
  attendre(asio::co_spawn(
      a.executeur(),
      [&]() -> asio::awaitable<void> {
        // Short enough to go unreported, unlike the 400 ms holds below.
        tenir(50ms);
        co_await a.bloquant([&] { tenir(400ms); });
        co_await bloquant(a, [&] { tenir(400ms); });
      },
      asio::use_future));
  attendre(asio::co_spawn(
      runtime(a).executeur(), [&]() -> asio::awaitable<void> { tenir(400ms); co_return; }, asio::use_future));
  attendre(asio::co_spawn(
      a.executeur(), [&]() -> asio::awaitable<void> { tenir(400ms); co_return; }, asio::use_future));
  const std::regex forme(R"(runtime : un travail a tenu un fil (\d+) ms \((vrix-fond|vrix-runtime)\))");
  std::vector<std::string> runtimes;
  ASSERT_TRUE(essai::attendre([&] {
    // Each poll reads the whole journal again, so matches from the previous poll must go first.
    runtimes.clear();
    const std::string journal = lire(donnees() / "journal.txt");
    for (std::sregex_iterator it(journal.begin(), journal.end(), forme), fin; it != fin; ++it) {
      // The 30 ms below the 400 ms sleep leave room for timing differences.
      EXPECT_GE(std::stoi((*it)[1].str()), 370) << it->str();
      runtimes.push_back((*it)[2].str());
    }
    return runtimes.size() >= 2;
  }));
  // Exact equality also shows that the 50 ms hold and the two pool sleeps added no line. The order
  // is fixed because the background hold is awaited before the main one starts.
  EXPECT_EQ(runtimes, (std::vector<std::string>{"vrix-fond", "vrix-runtime"}));
}

// Its tasks end with the application: a wait on the application's clock
// never wakes on a handle that is gone.
TEST_F(Fond, SesTachesFinissentAvecLApplication) {
  auto reveillee = std::make_shared<std::atomic<bool>>(false);
  lancer(*app, "essai-fond", reveil_dans_une_heure(*app, reveillee));
  // The task must already be waiting on the clock, or stopping would only show that it had not
  // started.
  ASSERT_TRUE(horloge->attendre_en_attente(1, std::chrono::seconds(30)));
  EXPECT_EQ(&runtime(*app), &runtime(*app));
  app->arreter();
  // Two hours pass the one-hour deadline, so a task that had survived the stop would wake here.
  horloge->avancer(std::chrono::hours(2));
  EXPECT_FALSE(*reveillee);
}

}  // namespace
}  // namespace vrix::fond
