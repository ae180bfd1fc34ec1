#pragma once

// Boost 1.74's Asio needs <utility> first on g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>

namespace vrix {
namespace asio = boost::asio;

// A context whose pending work can be dropped on purpose, at a moment its
// owner chooses: while what that work touches is still there.
class ContexteAbandonnable : public asio::io_context {
 public:
  void abandonner() { shutdown(); }
};
}  // namespace vrix
