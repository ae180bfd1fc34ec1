/*
 * Both the date and the instant are a starting point plus ecoule_, which moves only in avancer.
 * Sleeping threads wait on the condition variable until ecoule_ reaches their deadline; coroutines
 * leave a resume function in reveils_, keyed by deadline, which avancer takes out and runs.
 * Deadlines are elapsed times, so setting the date back does not move them.
 */
#include "plateforme/essai/horloge_manuelle.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <vector>

namespace vrix::plateforme::essai {

HorlogeManuelle::HorlogeManuelle(date_t depart)
    : date_depart_(depart), instant_depart_(instant_t{std::chrono::hours(1000)}) {}

HorlogeManuelle::~HorlogeManuelle() {
  {
    // Threads still asleep on this clock go to sleep for good elsewhere.
    std::unique_lock l(verrou_);
    fin_ = true;
    changement_.notify_all();
    // Sleepers use the mutex and the counters until they leave, so the members must stay alive
    // until the count is zero.
    changement_.wait(l, [this] { return dormeurs_ == 0; });
  }
  abandonner();
}

Horloge::date_t HorlogeManuelle::maintenant() const {
  std::lock_guard l(verrou_);
  return date_depart_ + std::chrono::duration_cast<date_t::duration>(ecoule_);
}

void HorlogeManuelle::reculer_date(duree d) {
  std::lock_guard l(verrou_);
  date_depart_ -= std::chrono::duration_cast<date_t::duration>(d);
}

Horloge::instant_t HorlogeManuelle::instant() const {
  std::lock_guard l(verrou_);
  return instant_depart_ + ecoule_;
}

void HorlogeManuelle::dormir(duree d) {
  std::unique_lock l(verrou_);
  dormir_tant_que(l, ecoule_ + d);
}

void HorlogeManuelle::dormir_jusqua(instant_t echeance) {
  std::unique_lock l(verrou_);
  // A deadline already reached returns without being counted in sommeils_, whereas dormir with a
  // zero duration is counted.
  if (instant_depart_ + ecoule_ >= echeance) return;
  dormir_tant_que(l, echeance - instant_depart_);
}

void HorlogeManuelle::dormir_tant_que(std::unique_lock<std::mutex>& l, duree echeance) {
  ++dormeurs_;
  ++sommeils_;
  changement_.notify_all();
  changement_.wait(l, [&] { return fin_ || ecoule_ >= echeance; });
  --dormeurs_;
  if (!fin_) return;
  changement_.notify_all();
  // Once the lock is released the destructor may finish, so no member can be touched from here on.
  l.unlock();
  parquer_fil();
}

asio::awaitable<void> HorlogeManuelle::attendre(duree d) {
  auto initier = [this, d](auto rappel) {
    std::unique_lock l(verrou_);
    const duree echeance = ecoule_ + d;
    auto reprendre = [r = std::move(rappel)]() mutable {
      auto executeur = asio::get_associated_executor(r);
      // Posted rather than called, so the coroutine resumes on its own executor and not inside
      // avancer.
      asio::post(executeur, std::move(r));
    };
    if (echeance <= ecoule_) {
      l.unlock();
      reprendre();
      return;
    }
    reveils_.emplace(echeance, std::move(reprendre));
    changement_.notify_all();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initier),
                                                                         asio::use_awaitable);
}

void HorlogeManuelle::avancer(duree d) {
  std::vector<std::move_only_function<void()>> dus;
  {
    std::lock_guard l(verrou_);
    ecoule_ += d;
    // upper_bound takes in deadlines equal to the new time: with waits at 5, 10 and 12, advancing
    // from 0 to 10 wakes 5, then 10.
    auto fin = reveils_.upper_bound(ecoule_);
    for (auto it = reveils_.begin(); it != fin; ++it) dus.push_back(std::move(it->second));
    reveils_.erase(reveils_.begin(), fin);
    changement_.notify_all();
  }
  // Run after the lock is released, since resumed code may call this clock.
  for (auto& reveil : dus) reveil();
}

std::size_t HorlogeManuelle::en_attente() const {
  std::lock_guard l(verrou_);
  return dormeurs_ + reveils_.size();
}

std::size_t HorlogeManuelle::dormeurs() const {
  std::lock_guard l(verrou_);
  return dormeurs_;
}

std::size_t HorlogeManuelle::coroutines_en_attente() const {
  std::lock_guard l(verrou_);
  return reveils_.size();
}

std::size_t HorlogeManuelle::sommeils() const {
  std::lock_guard l(verrou_);
  return sommeils_;
}

bool HorlogeManuelle::attendre_en_attente(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(verrou_);
  return changement_.wait_for(l, limite, [&] { return dormeurs_ + reveils_.size() >= n; });
}

void HorlogeManuelle::abandonner() {
  std::multimap<duree, std::move_only_function<void()>> abandonnes;
  {
    std::lock_guard l(verrou_);
    // Swapped out so that the dropped waits are destroyed without the lock, as destroying a
    // suspended coroutine runs the destructors of its locals.
    abandonnes.swap(reveils_);
  }
}

}  // namespace vrix::plateforme::essai
