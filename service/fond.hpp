#pragma once

// The background runtime: a second runtime whose threads run at low CPU and
// disk priority, for work that must not compete with the user's own.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "noyau/appli.hpp"

namespace vrix::fond {

inline constexpr std::string_view NOM_FIL = "vrix-fond";
inline constexpr unsigned FILS = 2;
inline constexpr unsigned FILS_BLOQUANTS = 4;

class Runtime {
 public:
  // Its workers' holds are reported through `app` (see Appli::tourner).
  explicit Runtime(Appli& app);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executeur() { return io_.get_executor(); }
  asio::io_context& pool() { return pool_; }
  // Stops both contexts, joins their threads and drops the work left; once.
  void arreter();

 private:
  ContexteAbandonnable io_;
  asio::executor_work_guard<asio::io_context::executor_type> travail_;
  ContexteAbandonnable pool_;
  asio::executor_work_guard<asio::io_context::executor_type> travail_pool_;
  std::vector<std::thread> fils_;
  std::once_flag arrete_;
};

// The application's, built on the first call and kept while it lives: it
// stops with the application's runtimes, so no task of it outlives the
// handle it was given. When the system refuses its threads the process
// stops ("runtime de fond").
Runtime& runtime(Appli& app);

// What each of its threads does first: its name, then its lower priority.
void demarrer_fil();
bool est_fil_de_fond();

// Starts a detached task on it; an exception escaping the task is the
// application's panic, as on the main runtime.
void lancer(Appli& app, std::string nom, asio::awaitable<void> tache);

// Runs `f` on its blocking threads.
template <class F>
auto bloquant(Appli& app, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return sur_pool(runtime(app).pool(), std::move(f));
}

}  // namespace vrix::fond
