#include "service/fond.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "plateforme/fils.hpp"

namespace vrix::fond {

namespace {

thread_local bool fil_de_fond = false;

void demarrer(asio::io_context& io, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    std::thread([&io] {
      demarrer_fil();
      io.run();
    }).detach();
  }
}

}  // namespace

Runtime::Runtime() : travail_(io_.get_executor()), travail_pool_(pool_.get_executor()) {
  demarrer(io_, FILS);
  demarrer(pool_, FILS_BLOQUANTS);
}

Runtime& runtime() {
  // Never destroyed: its threads run until the process ends.
  static Runtime* r = [] {
    try {
      return new Runtime();
    } catch (const std::system_error&) {
      arreter_processus("runtime de fond");
    }
  }();
  return *r;
}

void demarrer_fil() {
  fil_de_fond = true;
  plateforme::nommer_fil(NOM_FIL);
  plateforme::abaisser_priorite_fil();
}

bool est_fil_de_fond() { return fil_de_fond; }

void lancer(Appli& app, std::string nom, asio::awaitable<void> tache) {
  asio::co_spawn(runtime().executeur(), std::move(tache), [&app, nom = std::move(nom)](std::exception_ptr e) {
    if (e) app.panique(nom, e);
  });
}

}  // namespace vrix::fond
