/*
 * Keeps one low-priority runtime per application, built by the first call of runtime() and stored
 * in the application's own state. Two groups of threads serve it: one runs coroutines on io_, the
 * other blocking work on pool_. Stopping the application calls arreter, which the destructor also
 * calls, and call_once makes the second call harmless.
 */
#include "service/fond.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "plateforme/fils.hpp"

namespace vrix::fond {

namespace {

thread_local bool fil_de_fond = false;

// `app`: the threads are workers of the runtime, whose holds are timed.
void demarrer(std::vector<std::thread>& fils, asio::io_context& io, unsigned n, Appli* app) {
  for (unsigned i = 0; i < n; ++i) {
    fils.emplace_back([&io, app] {
      demarrer_fil();
      if (app != nullptr) {
        app->tourner(io, NOM_FIL);
      } else {
        io.run();
      }
    });
  }
}

struct Place {
  std::shared_ptr<Runtime> runtime;
};

}  // namespace

Runtime::Runtime(Appli& app) : travail_(io_.get_executor()), travail_pool_(pool_.get_executor()) {
  try {
    demarrer(fils_, io_, FILS, &app);
    demarrer(fils_, pool_, FILS_BLOQUANTS, nullptr);
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread terminates the process, so the threads already started are joined here.
    arreter();
    throw;
  }
}

Runtime::~Runtime() { arreter(); }

void Runtime::arreter() {
  std::call_once(arrete_, [this] {
    travail_.reset();
    travail_pool_.reset();
    // Dropping the guards alone would let queued work run on; stop() makes run() return without
    // draining it.
    io_.stop();
    pool_.stop();
    for (auto& f : fils_) {
      if (f.joinable()) f.join();
    }
    // The pool first: what it drops may hand work back to the runtime.
    pool_.abandonner();
    io_.abandonner();
  });
}

Runtime& runtime(Appli& app) {
  return *app.etat_ou_nouveau<Place>().avec([&app](Place& p) {
    if (!p.runtime) {
      try {
        p.runtime = std::make_shared<Runtime>(app);
      } catch (const std::system_error&) {
        arreter_processus("runtime de fond");
      }
      // The hook shares ownership, so the runtime still exists when the application stops.
      app.a_l_arret([r = p.runtime] { r->arreter(); });
    }
    return p.runtime.get();
  });
}

void demarrer_fil() {
  fil_de_fond = true;
  plateforme::nommer_fil(NOM_FIL);
  plateforme::abaisser_priorite_fil();
}

bool est_fil_de_fond() { return fil_de_fond; }

void lancer(Appli& app, std::string nom, asio::awaitable<void> tache) {
  asio::co_spawn(runtime(app).executeur(), std::move(tache), [&app, nom = std::move(nom)](std::exception_ptr e) {
    if (e) app.panique(nom, e);
  });
}

}  // namespace vrix::fond
