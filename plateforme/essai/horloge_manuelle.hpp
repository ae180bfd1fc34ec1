#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "plateforme/horloge.hpp"

namespace vrix::plateforme::essai {

// A clock that only moves when a test advances it. Sleeping threads and
// waiting coroutines wake as soon as their deadline is reached.
class HorlogeManuelle final : public Horloge {
 public:
  explicit HorlogeManuelle(date_t depart = date_t{std::chrono::hours(24 * 20000)});
  ~HorlogeManuelle() override;

  date_t maintenant() const override;
  instant_t instant() const override;
  void dormir(duree d) override;
  void dormir_jusqua(instant_t echeance) override;
  asio::awaitable<void> attendre(duree d) override;

  void avancer(duree d);
  // The wall time goes back by `d` (the system clock set back); the
  // monotonic time and the waits stay as they are.
  void reculer_date(duree d);
  // Threads and coroutines currently waiting on this clock.
  std::size_t en_attente() const;
  // Threads sleeping on this clock now, woken ones included until they leave.
  std::size_t dormeurs() const;
  // Coroutines waiting on this clock now, sleeping threads left out.
  std::size_t coroutines_en_attente() const;
  // Sleeps that threads have begun on this clock, ended or not.
  std::size_t sommeils() const;
  // Blocks (in real time, at most `limite`) until `n` waiters are registered.
  bool attendre_en_attente(std::size_t n, std::chrono::milliseconds limite) const;
  // Drops pending coroutine waits without resuming them (before the runtime goes away).
  void abandonner();

 private:
  // Until `echeance` of the elapsed time; the lock is held on entry.
  void dormir_tant_que(std::unique_lock<std::mutex>& l, duree echeance);

  mutable std::mutex verrou_;
  mutable std::condition_variable changement_;
  date_t date_depart_;
  instant_t instant_depart_;
  duree ecoule_{};
  std::size_t dormeurs_ = 0;
  std::size_t sommeils_ = 0;
  bool fin_ = false;  // the clock goes: sleepers leave for good
  std::multimap<duree, std::move_only_function<void()>> reveils_;
};

}  // namespace vrix::plateforme::essai
