/*
 * Runs the application's asynchronous work on a set of named threads sharing one asio context,
 * with a separate pool for blocking calls. The constructor starts the threads, `lancer` gives them
 * coroutines, and `arreter` joins them before the pool. An exception that leaves a coroutine
 * reaches the journal under the task's name.
 */
#include "app/appli.hpp"

#include <algorithm>

#include "plateforme/dossiers.hpp"
#include "plateforme/fils.hpp"
#include "service/journal.hpp"

namespace vrix {

Appli::Appli() : Appli(Options{}) {}

Appli::Appli(Options options)
    : reglages_(options.reglages ? std::move(*options.reglages) : Reglages::lire()),
      travail_(io_.get_executor()),
      pool_(std::max(1u, options.fils_bloquants)),
      eveil_(options.eveil ? std::move(options.eveil) : plateforme::eveil_systeme()),
      bureau_(std::move(options.bureau)),
      horloge_(options.horloge ? std::move(options.horloge) : plateforme::horloge_reelle()) {
  // hardware_concurrency() may return 0, so the automatic choice has a floor of two threads.
  unsigned n = options.fils != 0 ? options.fils : std::max(2u, std::thread::hardware_concurrency());
  fils_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    fils_.emplace_back([this] {
      preparer_fil("vrix-runtime");
      io_.run();
    });
  }
}

Appli::~Appli() { arreter(); }

plateforme::Bureau& Appli::bureau() {
  if (!bureau_) throw std::logic_error("application sans bureau");
  return *bureau_;
}

// Call it from outside the runtime threads, since a thread cannot join itself. A later call, such
// as the destructor's, finds `fils_` empty.
void Appli::arreter() {
  travail_.reset();
  io_.stop();
  for (auto& f : fils_) {
    if (f.joinable()) f.join();
  }
  fils_.clear();
  pool_.stop();
  pool_.join();
}

std::optional<fs::path> Appli::dossier_donnees() const {
  return plateforme::lieu(plateforme::Lieu::DonneesAppli, IDENTIFIANT, plateforme::maison_bureau());
}

void Appli::lancer(std::string nom, asio::awaitable<void> tache) {
  asio::co_spawn(io_, std::move(tache), [this, nom = std::move(nom)](std::exception_ptr e) {
    if (e) panique(nom, e);
  });
}

void Appli::preparer_fil(std::string_view nom) { plateforme::nommer_fil(nom); }

void Appli::panique(std::string_view nom, std::exception_ptr erreur) {
  // Rethrowing is the way to reach the type and message behind an exception_ptr.
  std::string description;
  try {
    std::rethrow_exception(erreur);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "exception inconnue";
  }
  journal::panique(*this, std::string(nom) + " : " + description);
}

}  // namespace vrix
