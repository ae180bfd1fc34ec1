#pragma once

// A lock that coroutines wait for without holding a thread: the waiter's
// continuation is queued and resumed on its own executor when its turn comes.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/asio.hpp"

namespace vrix {

class VerrouAsynchrone {
 public:
  // Releases the lock when it goes; the next waiter, if any, then holds it.
  class Garde {
   public:
    explicit Garde(VerrouAsynchrone* v) : v_(v) {}
    Garde(Garde&& autre) noexcept : v_(std::exchange(autre.v_, nullptr)) {}
    Garde(const Garde&) = delete;
    Garde& operator=(const Garde&) = delete;
    Garde& operator=(Garde&&) = delete;
    ~Garde() {
      if (v_) v_->liberer();
    }

   private:
    VerrouAsynchrone* v_;
  };

  VerrouAsynchrone() = default;
  VerrouAsynchrone(const VerrouAsynchrone&) = delete;
  VerrouAsynchrone& operator=(const VerrouAsynchrone&) = delete;

  bool libre() {
    std::lock_guard l(m_);
    return !pris_;
  }

 private:
  struct Reveil {
    virtual ~Reveil() = default;
    virtual void lancer() = 0;
  };
  template <class H>
  struct ReveilDe final : Reveil {
    explicit ReveilDe(H h) : handler(std::move(h)) {}
    void lancer() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    H handler;
  };

  template <class Jeton>
  auto attendre(Jeton&& jeton) {
    return asio::async_initiate<Jeton, void()>(
        [this](auto handler) {
          std::unique_ptr<Reveil> r = std::make_unique<ReveilDe<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard l(m_);
            if (pris_) {
              file_.push_back(std::move(r));
              return;
            }
            pris_ = true;
          }
          r->lancer();
        },
        jeton);
  }

 public:
  // Waits in arrival order.
  asio::awaitable<Garde> prendre() {
    co_await attendre(asio::use_awaitable);
    co_return Garde(this);
  }

 private:
  // The lock passes to the first waiter without ever being free between.
  void liberer() {
    std::unique_ptr<Reveil> suivant;
    {
      std::lock_guard l(m_);
      if (file_.empty()) {
        pris_ = false;
        return;
      }
      suivant = std::move(file_.front());
      file_.pop_front();
    }
    suivant->lancer();
  }

  std::mutex m_;
  bool pris_ = false;
  std::deque<std::unique_ptr<Reveil>> file_;
};

}  // namespace vrix
