#include "plateforme/horloge.hpp"

#include <thread>

namespace vrix::plateforme {

namespace {

class HorlogeReelle final : public Horloge {
 public:
  date_t maintenant() const override { return std::chrono::system_clock::now(); }
  instant_t instant() const override { return std::chrono::steady_clock::now(); }
  void dormir(duree d) override { std::this_thread::sleep_for(d); }
  asio::awaitable<void> attendre(duree d) override {
    asio::steady_timer minuteur(co_await asio::this_coro::executor, d);
    co_await minuteur.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::unique_ptr<Horloge> horloge_reelle() { return std::make_unique<HorlogeReelle>(); }

}  // namespace vrix::plateforme
