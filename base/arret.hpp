#pragma once

// An executor that stops the coroutines it runs: once its flag is set, every
// resumption posted through it is dropped unrun, which destroys the waiting
// coroutine's frames, so that each releases what it holds (locks, permits,
// counters) at its next wait instead of going on.
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>

#include "base/asio.hpp"

namespace vrix {

class ExecuteurArretable {
 public:
  ExecuteurArretable(const asio::any_io_executor& interne, std::shared_ptr<std::atomic<bool>> arret)
      : interne_(asio::require(interne, asio::execution::blocking.never)), arret_(std::move(arret)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(interne_, asio::execution::context_as<asio::execution_context&>);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  ExecuteurArretable require(asio::execution::blocking_t::never_t) const { return *this; }

  // Always posted: a drop must never run inside the caller's own locks.
  template <class F>
  void execute(F&& f) const {
    interne_.execute([arret = arret_, f = std::forward<F>(f)]() mutable {
      if (!arret->load()) std::move(f)();
    });
  }

  friend bool operator==(const ExecuteurArretable& a, const ExecuteurArretable& b) noexcept {
    return a.interne_ == b.interne_ && a.arret_ == b.arret_;
  }
  friend bool operator!=(const ExecuteurArretable& a, const ExecuteurArretable& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor interne_;
  std::shared_ptr<std::atomic<bool>> arret_;
};

}  // namespace vrix
