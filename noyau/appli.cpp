/*
 * Runs the application on two sets of threads, runtime workers for coroutines and a pool for
 * blocking work, each over its own context. Work guards keep the contexts running while idle, and
 * the constructor starts threads only after every member is ready. Exceptions escaping a task
 * launched on either set reach panique, which reports them and lets the thread go on. Shutdown
 * runs the registered hooks, then stops the runtime, then the pool; the destructor finally drops
 * the tasks still suspended.
 */
#include "noyau/appli.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "plateforme/dossiers.hpp"
#include "plateforme/fils.hpp"

namespace vrix {

namespace {

// Shared by every application in the process. Constant initialisation makes both pointers usable
// before any dynamically initialised static object is built.
constinit std::atomic<Appli::RapportPanique> rapport_panique{nullptr};
constinit std::atomic<Appli::RapportTenue> rapport_tenue{nullptr};

// Room for the fatal-signal handler, whatever the system's minimum.
std::size_t taille_pile_signaux() {
  // sysconf may return -1; the result is then 65536 bytes, as for any minimum below that.
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  return std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
}

}  // namespace

Appli::PileSignaux::PileSignaux() {
  // A stack already in place (a sanitizer's) is its owner's to free.
  stack_t actuelle{};
  // If the query fails or a stack is already enabled, posee_ stays false and the destructor leaves
  // the thread's setting alone.
  if (::sigaltstack(nullptr, &actuelle) != 0 || (actuelle.ss_flags & SS_DISABLE) == 0) return;
  const std::size_t taille = taille_pile_signaux();
  memoire_ = std::make_unique<char[]>(taille);
  stack_t pile{};
  pile.ss_sp = memoire_.get();
  pile.ss_size = taille;
  posee_ = ::sigaltstack(&pile, nullptr) == 0;
}

Appli::PileSignaux::~PileSignaux() {
  if (!posee_) return;
  // Off before the memory goes.
  stack_t pile{};
  pile.ss_flags = SS_DISABLE;
  ::sigaltstack(&pile, nullptr);
}

Appli::Appli() : Appli(Options{}) {}

Appli::Appli(Options options)
    : reglages_(options.reglages ? std::move(*options.reglages) : Reglages::lire()),
      travail_(io_.get_executor()),
      travail_pool_(pool_.get_executor()),
      eveil_(options.eveil ? std::move(options.eveil) : plateforme::eveil_systeme()),
      ouvreur_(options.ouvreur ? std::move(options.ouvreur) : plateforme::ouvreur_systeme()),
      nuage_(options.nuage ? std::move(options.nuage) : plateforme::nuage_systeme()),
      lancement_session_(options.lancement_session
                             ? std::move(options.lancement_session)
                             : plateforme::lancement_session_systeme(std::string(IDENTIFIANT))),
      permissions_(options.permissions ? std::move(options.permissions) : plateforme::permissions_systeme()),
      processus_(options.processus ? std::move(options.processus) : plateforme::liste_processus_systeme()),
      bureau_(std::move(options.bureau)),
      horloge_(options.horloge ? std::move(options.horloge) : plateforme::horloge_reelle()) {
  // hardware_concurrency may return 0 when it cannot tell; 0 or 1 still gives 2 workers.
  unsigned n = options.fils != 0 ? options.fils : std::max(2u, std::thread::hardware_concurrency());
  demarrer_fils(fils_, io_, n, "vrix-runtime", true);
  demarrer_fils(fils_pool_, pool_, std::max(1u, options.fils_bloquants), "vrix-bloquant", false);
}

Appli::~Appli() {
  arreter();
  // Suspended tasks go now, while what their guards give back still exists;
  // the pool first, since what it drops may hand work back to the runtime.
  pool_.abandonner();
  io_.abandonner();
}

void Appli::demarrer_fils(std::vector<std::thread>& fils, asio::io_context& io, unsigned n, std::string_view nom,
                          bool mesure) {
  fils.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    fils.emplace_back([this, &io, nom, mesure] {
      // A signal stack belongs to one thread, so it is set up and removed on the thread it serves.
      PileSignaux pile;
      preparer_fil(nom);
      if (mesure) {
        tourner(io, nom);
      } else {
        io.run();
      }
    });
  }
}

void Appli::tourner(asio::io_context& io, std::string_view nom) {
#ifdef VRIX_TEST_SETTINGS
  // One handler at a time, so that each one's hold can be timed. The wait
  // for work is bounded, and that bound taken off: idle time never counts.
  // Real time on purpose: a held thread is held whatever the app's clock says.
  // What the thread spent ready but not running (a loaded machine) is not
  // the handler's doing, and is taken off too.
  using namespace std::chrono;
  constexpr auto ATTENTE = milliseconds(20);
  while (!io.stopped()) {
    const auto debut = steady_clock::now();
    const auto file_debut = plateforme::attente_de_processeur_du_fil();
    if (io.run_one_for(ATTENTE) == 0) continue;
    const auto en_file = plateforme::attente_de_processeur_du_fil() - file_debut;
    // The whole 20 ms bound is subtracted, so a hold can be understated. With no processor
    // queueing, a 300 ms handler after a 5 ms wait gives 285 and is reported; a 260 ms one with no
    // wait gives 240 and is not.
    const auto tenue = duration_cast<milliseconds>(steady_clock::now() - debut - ATTENTE - en_file);
    if (tenue <= TENUE_MAX) continue;
    const std::string ligne =
        "runtime : un travail a tenu un fil " + std::to_string(tenue.count()) + " ms (" + std::string(nom) + ")";
    if (auto rapport = rapport_tenue.load()) {
      rapport(*this, ligne);
    } else {
      std::fprintf(stderr, "%s\n", ligne.c_str());
    }
  }
#else
  (void)nom;
  io.run();
#endif
}

plateforme::Bureau& Appli::bureau() {
  if (!bureau_) throw std::logic_error("application sans bureau");
  return *bureau_;
}

void Appli::a_l_arret(std::function<void()> arret) {
  std::lock_guard l(verrou_arrets_);
  arrets_.push_back(std::move(arret));
}

// Can be called again, as the destructor does after an explicit stop: the threads are gone and the
// guards already released. The caller must not be one of the workers, since a thread cannot join
// itself.
void Appli::arreter() {
  std::vector<std::function<void()>> arrets;
  {
    std::lock_guard l(verrou_arrets_);
    // Hooks run outside the lock, so one may call a_l_arret without deadlock.
    arrets.swap(arrets_);
  }
  for (auto it = arrets.rbegin(); it != arrets.rend(); ++it) (*it)();
  travail_.reset();
  // stop makes run() return without draining the queue; releasing the guard alone would wait for
  // all pending work.
  io_.stop();
  for (auto& f : fils_) {
    if (f.joinable()) f.join();
  }
  fils_.clear();
  travail_pool_.reset();
  pool_.stop();
  for (auto& f : fils_pool_) {
    if (f.joinable()) f.join();
  }
  fils_pool_.clear();
}

std::optional<fs::path> Appli::dossier_donnees() const {
  return plateforme::lieu(plateforme::Lieu::DonneesAppli, IDENTIFIANT, plateforme::maison_bureau());
}

void Appli::lancer(std::string nom, asio::awaitable<void> tache) {
  asio::co_spawn(io_, std::move(tache), [this, nom = std::move(nom)](std::exception_ptr e) {
    if (e) panique(nom, e);
  });
}

void Appli::lancer_bloquant(std::string nom, std::function<void()> corps) {
  asio::post(pool_, [this, nom = std::move(nom), corps = std::move(corps)] {
    // An exception leaving a handler would escape run() and end the process from the pool's
    // thread.
    try {
      corps();
    } catch (...) {
      panique(nom, std::current_exception());
    }
  });
}

void Appli::preparer_fil(std::string_view nom) { plateforme::nommer_fil(nom); }

void arreter_processus(const char* raison) {
  try {
    // Terminating inside the catch keeps the exception current, so the terminate handler can read
    // its message.
    throw std::runtime_error(raison);
  } catch (...) {
    std::terminate();
  }
}

// `erreur` must not be null, as rethrow_exception requires an exception.
void Appli::panique(std::string_view nom, std::exception_ptr erreur) {
  std::string description;
  try {
    std::rethrow_exception(erreur);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "exception inconnue";
  }
  const std::string ligne = std::string(nom) + " : " + description;
  if (auto rapport = rapport_panique.load()) {
    rapport(*this, ligne);
  } else {
    std::fprintf(stderr, "panique : %s\n", ligne.c_str());
  }
}

void Appli::rapporter_paniques_par(RapportPanique rapport) { rapport_panique.store(rapport); }

void Appli::rapporter_tenues_par(RapportTenue rapport) { rapport_tenue.store(rapport); }

}  // namespace vrix
