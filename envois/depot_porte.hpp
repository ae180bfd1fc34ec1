#pragma once

// The direct engine's gate: at most three storage requests at a time, one
// while the user works in the main window; and the asynchronous mutexes of
// the upload locks, which are the same first-come, first-served counter.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/asio.hpp"

namespace vrix::depot {

// A counting semaphore whose waiters are served strictly in the order they
// asked: one that asks for more than is free holds back everyone after it.
class Semaphore {
 public:
  // Permits held; given back when dropped, whatever ends the holder
  // (return, exception, a coroutine destroyed while it waits on something else).
  class Permis {
   public:
    Permis() = default;
    Permis(Permis&& autre) noexcept;
    Permis& operator=(Permis&& autre) noexcept;
    Permis(const Permis&) = delete;
    Permis& operator=(const Permis&) = delete;
    ~Permis();
    unsigned nombre() const { return nombre_; }

   private:
    friend class Semaphore;
    Permis(Semaphore* semaphore, unsigned nombre) : semaphore_(semaphore), nombre_(nombre) {}
    Semaphore* semaphore_ = nullptr;
    unsigned nombre_ = 0;
  };

  explicit Semaphore(unsigned permis) : total_(permis), libres_(permis) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until `nombre` permits (at most the total) are free and every
  // earlier waiter has been served. The caller resumes on its own executor.
  asio::awaitable<Permis> prendre(unsigned nombre);

  unsigned libres() const;
  std::size_t en_attente() const;

 private:
  struct Attente {
    unsigned nombre = 0;
    std::move_only_function<void(Permis)> reprendre;
  };
  void rendre(unsigned nombre);

  const unsigned total_;
  mutable std::mutex verrou_;
  unsigned libres_;
  std::deque<Attente> file_;
};

inline constexpr unsigned PERMIS_PORTE = 3;

// The process-wide gate of the direct engine's storage requests.
Semaphore& semaphore_porte();

// A hold on the gate: one permit, or all of them when the main window has
// the focus at the moment of asking (`main::FOCUS_PRINCIPALE`). The queue
// never takes it.
asio::awaitable<Semaphore::Permis> porte();

}  // namespace vrix::depot
