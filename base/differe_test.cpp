#include "base/differe.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vrix {
namespace {

// Ends when `porte` opens (none: at once).
asio::awaitable<std::string> quand(asio::steady_timer* porte, std::string valeur, std::vector<std::string>* ordre) {
  if (porte) {
    boost::system::error_code ec;
    co_await porte->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  ordre->push_back(valeur);
  co_return valeur;
}

asio::awaitable<int> echoue() {
  throw std::runtime_error("panne");
  co_return 0;
}

template <class F>
void executer(F corps, int fils = 1) {
  asio::io_context io;
  bool fini = false;
  asio::co_spawn(io, corps(), [&](std::exception_ptr e) {
    fini = true;
    if (e) std::rethrow_exception(e);
  });
  std::vector<std::thread> autres;
  for (int i = 1; i < fils; ++i) autres.emplace_back([&] { io.run(); });
  io.run();
  for (auto& f : autres) f.join();
  EXPECT_TRUE(fini);
}

// Whether the result comes before or after the wait, it is the task's, and a
// task started first may end last.
TEST(Differe, ResultatAvantOuApresLAttente) {
  for (int fils : {1, 4}) {
    std::vector<std::string> ordre;
    executer(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer porte(ex, asio::steady_timer::time_point::max());
          Differe<std::string> lent(ex, quand(&porte, "lent", &ordre));
          Differe<std::string> vite(ex, quand(nullptr, "vite", &ordre));
          EXPECT_EQ(co_await vite.attendre(), "vite");
          // Opens the gate whether or not the task is waiting at it yet.
          porte.expires_at(asio::steady_timer::time_point::min());
          EXPECT_EQ(co_await lent.attendre(), "lent");
        },
        fils);
    EXPECT_EQ(ordre, (std::vector<std::string>{"vite", "lent"}));
  }
}

TEST(Differe, LExceptionRevientACeluiQuiAttend) {
  executer([]() -> asio::awaitable<void> {
    Differe<int> d(co_await asio::this_coro::executor, echoue());
    EXPECT_THROW(co_await d.attendre(), std::runtime_error);
  });
}

// Dropped unawaited: the task still ends, and nothing is called on a gone waiter.
TEST(Differe, AbandonneSansAttendre) {
  std::vector<std::string> ordre;
  executer([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer porte(ex, asio::steady_timer::time_point::max());
    { Differe<std::string> d(ex, quand(&porte, "seul", &ordre)); }
    // Behind the task's start, so that it is waiting when the gate opens.
    co_await asio::post(ex, asio::use_awaitable);
    porte.cancel();
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  });
  EXPECT_EQ(ordre, (std::vector<std::string>{"seul"}));
}

}  // namespace
}  // namespace vrix
