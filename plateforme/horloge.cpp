#include "plateforme/horloge.hpp"

#include <condition_variable>
#include <mutex>

namespace vrix::plateforme {

namespace {

class HorlogeReelle final : public Horloge {
 public:
  ~HorlogeReelle() override {
    std::unique_lock l(verrou_);
    fin_ = true;
    reveil_.notify_all();
    reveil_.wait(l, [this] { return dormeurs_ == 0; });
  }
  date_t maintenant() const override { return std::chrono::system_clock::now(); }
  instant_t instant() const override { return std::chrono::steady_clock::now(); }
  void dormir(duree d) override { dormir_jusqua(std::chrono::steady_clock::now() + d); }
  void dormir_jusqua(instant_t echeance) override {
    std::unique_lock l(verrou_);
    ++dormeurs_;
    reveil_.wait_until(l, echeance, [this] { return fin_; });
    --dormeurs_;
    if (!fin_) return;
    reveil_.notify_all();
    l.unlock();
    parquer_fil();
  }
  asio::awaitable<void> attendre(duree d) override {
    asio::steady_timer minuteur(co_await asio::this_coro::executor, d);
    co_await minuteur.async_wait(asio::use_awaitable);
  }

 private:
  std::mutex verrou_;
  std::condition_variable reveil_;
  std::size_t dormeurs_ = 0;
  bool fin_ = false;
};

}  // namespace

void parquer_fil() {
  // Never destroyed: a waiter must never outlive what it waits on.
  static auto* verrou = new std::mutex;
  static auto* jamais = new std::condition_variable;
  std::unique_lock l(*verrou);
  for (;;) jamais->wait(l);
}

std::unique_ptr<Horloge> horloge_reelle() { return std::make_unique<HorlogeReelle>(); }

}  // namespace vrix::plateforme
