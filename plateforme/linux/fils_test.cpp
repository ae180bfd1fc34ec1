#include "plateforme/fils.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(dans_le_fil.nice, std::min(avant.nice + 10, 19));
  // Best-effort (2) at level 7: never the idle class.
  EXPECT_EQ(dans_le_fil.io, (2 << 13) | 7);
  EXPECT_EQ(priorites_du_fil().nice, avant.nice);
  EXPECT_EQ(priorites_du_fil().io, avant.io);
}

}  // namespace
}  // namespace vrix::plateforme
