/*
 * Hands permits out to coroutines in the order they ask and takes them back when the holder's
 * Permis dies. prendre either takes free permits at once or queues a resumption; a dying Permis
 * calls rendre, which passes what came back to the front of the queue. One mutex guards both the
 * counter and the queue, and it is released before a resumption is called.
 */
#include "envois/depot_porte.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "noyau/lancement.hpp"

namespace vrix::depot {

Semaphore::Permis::Permis(Permis&& autre) noexcept
    : semaphore_(std::exchange(autre.semaphore_, nullptr)), nombre_(std::exchange(autre.nombre_, 0)) {}

Semaphore::Permis& Semaphore::Permis::operator=(Permis&& autre) noexcept {
  if (this != &autre) {
    // The hold being replaced moves into ancien and is given back at the end of this block, once
    // the new one is in place.
    Permis ancien(std::move(*this));
    semaphore_ = std::exchange(autre.semaphore_, nullptr);
    nombre_ = std::exchange(autre.nombre_, 0);
  }
  return *this;
}

Semaphore::Permis::~Permis() {
  if (semaphore_ != nullptr && nombre_ > 0) semaphore_->rendre(nombre_);
}

asio::awaitable<Semaphore::Permis> Semaphore::prendre(unsigned nombre) {
  // With a total of 3, asking for 7 becomes 3 and asking for 0 becomes 1; a waiter above the total
  // could never be served and would block the queue for good.
  nombre = std::clamp(nombre, 1u, total_);
  auto initier = [this, nombre](auto rappel) {
    // The permits travel inside the resumption: dropped unrun (a runtime
    // that stops), they come back here.
    auto reprendre = [rappel = std::move(rappel)](Permis p) mutable {
      auto ex = asio::get_associated_executor(rappel);
      asio::post(ex, [rappel = std::move(rappel), p = std::move(p)]() mutable { rappel(std::move(p)); });
    };
    std::unique_lock l(verrou_);
    // Enough free permits do not suffice: while someone is queued, a newcomer goes behind them.
    if (file_.empty() && libres_ >= nombre) {
      libres_ -= nombre;
      l.unlock();
      reprendre(Permis(this, nombre));
      return;
    }
    file_.push_back(Attente{nombre, std::move(reprendre)});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Permis)>(std::move(initier),
                                                                                      asio::use_awaitable);
}

void Semaphore::rendre(unsigned nombre) {
  std::vector<std::pair<Attente, Permis>> servis;
  {
    std::lock_guard l(verrou_);
    libres_ += nombre;
    while (!file_.empty() && file_.front().nombre <= libres_) {
      libres_ -= file_.front().nombre;
      const unsigned n = file_.front().nombre;
      servis.emplace_back(std::move(file_.front()), Permis(this, n));
      file_.pop_front();
    }
  }
  // Called outside the lock: a resumption dropped here destroys its Permis, which calls rendre and
  // takes verrou_ again.
  for (auto& [attente, permis] : servis) attente.reprendre(std::move(permis));
}

unsigned Semaphore::libres() const {
  std::lock_guard l(verrou_);
  return libres_;
}

std::size_t Semaphore::en_attente() const {
  std::lock_guard l(verrou_);
  return file_.size();
}

Semaphore& semaphore_porte() {
  // Never destroyed: holders may outlive static destruction.
  static auto* s = new Semaphore(PERMIS_PORTE);
  return *s;
}

asio::awaitable<Semaphore::Permis> porte() {
  const unsigned n = main::FOCUS_PRINCIPALE.load() ? PERMIS_PORTE : 1;
  co_return co_await semaphore_porte().prendre(n);
}

}  // namespace vrix::depot
