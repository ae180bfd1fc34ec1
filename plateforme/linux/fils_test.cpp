/*
 * Checks against the kernel's own values that a thread can lower its priority and measure its wait
 * for a processor. The work runs in short-lived threads, joined before the expectations read what
 * they wrote by reference, so the test's own thread keeps its settings.
 */
#include "plateforme/fils.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vrix::plateforme {
namespace {

struct Priorites {
  int nice;
  long io;
};

Priorites priorites_du_fil() {
  const auto tid = static_cast<id_t>(::gettid());
  return {::getpriority(PRIO_PROCESS, tid), ::syscall(SYS_ioprio_get, 1, static_cast<int>(tid))};
}

TEST(AbaisserPrioriteFil, LeFilAppelantSeulDescend) {
  const Priorites avant = priorites_du_fil();
  Priorites dans_le_fil{};
  std::thread([&] {
    abaisser_priorite_fil();
    dans_le_fil = priorites_du_fil();
  }).join();
  // The step is 10 with a ceiling of 19: a start at 0 gives 10, a start at 12 gives 19.
  EXPECT_EQ(dans_le_fil.nice, std::min(avant.nice + 10, 19));
  // Best-effort (2) at level 7: never the idle class.
  EXPECT_EQ(dans_le_fil.io, (2 << 13) | 7);
  EXPECT_EQ(priorites_du_fil().nice, avant.nice);
  EXPECT_EQ(priorites_du_fil().io, avant.io);
}

// Two threads that both want one processor: each waits its turn, and that
// wait is what is counted, not the time spent running.
TEST(AttenteDeProcesseur, DeuxFilsSurUnProcesseurSAttendent) {
  using namespace std::chrono;
  auto sur_le_premier = [] {
    cpu_set_t un;
    CPU_ZERO(&un);
    CPU_SET(0, &un);
    return ::sched_setaffinity(0, sizeof un, &un) == 0;
  };
  std::atomic<bool> fini{false};
  std::thread autre([&] {
    if (!sur_le_premier()) return;
    while (!fini.load()) {
    }
  });
  nanoseconds attendu{};
  std::thread mesure([&] {
    // Unpinned, the two threads need not compete; returning here leaves attendu at zero and the
    // lower bound below fails.
    if (!sur_le_premier()) return;
    const auto avant = attente_de_processeur_du_fil();
    const auto debut = steady_clock::now();
    while (steady_clock::now() - debut < milliseconds(300)) {
    }
    attendu = attente_de_processeur_du_fil() - avant;
  });
  mesure.join();
  // Set after the measuring thread is joined, so the rival keeps spinning until the measurement
  // ends.
  fini = true;
  autre.join();
  // An even split of the 300 ms gives about 150 ms of waiting.
  EXPECT_GT(attendu, milliseconds(50));
  EXPECT_LT(attendu, milliseconds(300));
  EXPECT_GE(attente_de_processeur_du_fil(), nanoseconds::zero());
}

}  // namespace
}  // namespace vrix::plateforme
