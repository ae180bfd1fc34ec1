#pragma once

#include <chrono>
#include <memory>

#include "base/asio.hpp"

namespace vrix::plateforme {

// Every wait, sleep and "now" of the application goes through this clock, so
// tests can run hours of schedule without sleeping.
class Horloge {
 public:
  using duree = std::chrono::steady_clock::duration;
  using instant_t = std::chrono::steady_clock::time_point;
  using date_t = std::chrono::system_clock::time_point;

  virtual ~Horloge() = default;

  // Wall-clock time.
  virtual date_t maintenant() const = 0;
  // Monotonic time, for delays and periods.
  virtual instant_t instant() const = 0;
  // Blocks the calling thread.
  virtual void dormir(duree d) = 0;
  // Blocks the calling thread until `echeance` of the monotonic time: a clock
  // that moves between reading the time and sleeping does not push it back.
  virtual void dormir_jusqua(instant_t echeance) {
    const instant_t m = instant();
    if (m < echeance) dormir(echeance - m);
  }
  // Suspends the calling coroutine.
  virtual asio::awaitable<void> attendre(duree d) = 0;
};

// A clock's sleepers when it goes (an application destroyed in tests while
// its threads sleep): they never come back into code whose objects are gone,
// and block here for the rest of the process.
[[noreturn]] void parquer_fil();

std::unique_ptr<Horloge> horloge_reelle();

}  // namespace vrix::plateforme
