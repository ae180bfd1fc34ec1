#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <chrono>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "base/asio.hpp"
#include "noyau/reglages.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/eveil.hpp"
#include "plateforme/horloge.hpp"
#include "plateforme/lancement_session.hpp"
#include "plateforme/liste_processus.hpp"
#include "plateforme/nuage.hpp"
#include "plateforme/ouvreur.hpp"
#include "plateforme/permissions.hpp"

namespace vrix {

namespace fs = std::filesystem;

// The application identifier; the data folder is named after it.
inline constexpr std::string_view IDENTIFIANT = "app.vrix.radivo";

// A shared state: one value behind its own lock, held only for a copy or an edit.
template <class T>
class Partage {
 public:
  explicit Partage(T valeur) : valeur_(std::move(valeur)) {}

  template <class F>
  decltype(auto) avec(F&& f) {
    std::lock_guard l(verrou_);
    return std::forward<F>(f)(valeur_);
  }
  template <class F>
  decltype(auto) avec(F&& f) const {
    std::lock_guard l(verrou_);
    return std::forward<F>(f)(std::as_const(valeur_));
  }
  T copie() const {
    std::lock_guard l(verrou_);
    return valeur_;
  }

 private:
  mutable std::mutex verrou_;
  T valeur_;
};

// Runs `f` on a pool of blocking threads and resumes the caller on its own
// executor. An exception thrown by `f` is rethrown in the caller.
template <class F>
auto sur_pool(asio::io_context& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Porte = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto initier = [&pool, f = std::move(f)](auto rappel) mutable {
    asio::post(pool, [f = std::move(f), rappel = std::move(rappel)]() mutable {
      std::exception_ptr erreur;
      Porte porte;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          porte.emplace(f());
        }
      } catch (...) {
        erreur = std::current_exception();
      }
      auto ex = asio::get_associated_executor(rappel);
      asio::post(ex, [rappel = std::move(rappel), erreur, porte = std::move(porte)]() mutable {
        rappel(erreur, std::move(porte));
      });
    });
  };
  Porte porte = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, Porte)>(
      std::move(initier), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*porte);
}

// In builds with test settings, a runtime handler that keeps its worker
// longer than this is reported: such work belongs on the blocking pool.
inline constexpr std::chrono::milliseconds TENUE_MAX{250};

// Ends the process through the terminate handler, which logs `raison`.
[[noreturn]] void arreter_processus(const char* raison);

// The application handle, passed by reference wherever the application is needed.
// It lives until the process exits.
class Appli {
 public:
  struct Options {
    std::unique_ptr<plateforme::Horloge> horloge;  // the real clock when empty
    std::optional<Reglages> reglages;              // read at start when empty
    unsigned fils = 0;                             // runtime workers; 0: one per core (at least 2)
    unsigned fils_bloquants = 16;
    std::unique_ptr<plateforme::Eveil> eveil{};    // the system's keep-awake when empty
    std::unique_ptr<plateforme::Bureau> bureau{};  // the desktop layer; start-up gives the real one
    std::unique_ptr<plateforme::Ouvreur> ouvreur{};  // the system's opener when empty
    std::unique_ptr<plateforme::Nuage> nuage{};      // the system's cloud files when empty
    std::unique_ptr<plateforme::LancementSession> lancement_session{};  // the desktop's autostart when empty
    std::unique_ptr<plateforme::Permissions> permissions{};            // the system's when empty
    std::unique_ptr<plateforme::ListeProcessus> processus{};           // the system's when empty
  };

  Appli();
  explicit Appli(Options options);
  ~Appli();
  Appli(const Appli&) = delete;
  Appli& operator=(const Appli&) = delete;

  const Reglages& reglages() const { return reglages_; }
  plateforme::Horloge& horloge() { return *horloge_; }
  // For a thread that may still reach its next sleep after the application
  // is gone (tests end it under their threads): the clock outlives it there.
  std::shared_ptr<plateforme::Horloge> horloge_partagee() { return horloge_; }
  plateforme::Eveil& eveil() { return *eveil_; }
  plateforme::Ouvreur& ouvreur() { return *ouvreur_; }
  plateforme::Nuage& nuage() { return *nuage_; }
  plateforme::LancementSession& lancement_session() { return *lancement_session_; }
  plateforme::Permissions& permissions() { return *permissions_; }
  plateforme::ListeProcessus& processus() { return *processus_; }
  // The desktop layer; an application built without one has none (a logic error).
  plateforme::Bureau& bureau();
  bool a_un_bureau() const { return bureau_ != nullptr; }
  asio::io_context::executor_type executeur() { return io_.get_executor(); }

  // The data folder as the desktop layer resolves it; none without a home folder.
  std::optional<fs::path> dossier_donnees() const;

  // Starts a detached task on the main runtime. An exception escaping it is a
  // panic: logged, and only that task ends.
  void lancer(std::string nom, asio::awaitable<void> tache);
  // Same, from a callable that makes the coroutine (kept alive while it runs).
  template <class F>
    requires std::is_same_v<std::invoke_result_t<F&>, asio::awaitable<void>>
  void lancer(std::string nom, F corps) {
    asio::co_spawn(io_, std::move(corps), [this, nom = std::move(nom)](std::exception_ptr e) {
      if (e) panique(nom, e);
    });
  }

  // Starts a detached dedicated thread, with the same panic boundary.
  template <class F>
  void lancer_fil(std::string nom, F&& corps) {
    std::thread([this, nom = std::move(nom), corps = std::forward<F>(corps)]() mutable {
      PileSignaux pile;
      preparer_fil(nom);
      try {
        corps();
      } catch (...) {
        panique(nom, std::current_exception());
      }
    }).detach();
  }

  // Runs `corps` on the blocking pool without waiting for it, with the same
  // panic boundary. Work still queued when the runtimes stop is dropped.
  void lancer_bloquant(std::string nom, std::function<void()> corps);

  // Runs `f` on the blocking pool and resumes the caller on its own executor.
  // An exception thrown by `f` is rethrown in the caller.
  template <class F>
  auto bloquant(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    return sur_pool(pool_, std::move(f));
  }

  // Registered shared states, one per type. A second registration of a type
  // is refused: references to the first one would dangle.
  template <class T>
  Partage<T>& gerer(T valeur) {
    std::lock_guard l(verrou_etats_);
    auto etat = std::make_shared<Partage<T>>(std::move(valeur));
    if (!etats_.try_emplace(std::type_index(typeid(T)), etat).second) {
      throw std::logic_error(std::string("état déjà enregistré : ") + typeid(T).name());
    }
    return *etat;
  }
  template <class T>
  Partage<T>* essayer_etat() {
    std::lock_guard l(verrou_etats_);
    auto it = etats_.find(std::type_index(typeid(T)));
    return it == etats_.end() ? nullptr : static_cast<Partage<T>*>(it->second.get());
  }
  // The state of type T, registered empty on first use.
  template <class T>
  Partage<T>& etat_ou_nouveau() {
    std::lock_guard l(verrou_etats_);
    auto& place = etats_[std::type_index(typeid(T))];
    if (!place) place = std::make_shared<Partage<T>>(T{});
    return *static_cast<Partage<T>*>(place.get());
  }
  // A state that was never registered is a programming error.
  template <class T>
  Partage<T>& etat() {
    if (auto* p = essayer_etat<T>()) return *p;
    throw std::logic_error(std::string("état non enregistré : ") + typeid(T).name());
  }

  // Stops the runtimes and joins their threads (tests; the application exits instead).
  void arreter();
  // Runs `arret` once when the runtimes stop, just before they do, the last
  // registered first: a runtime of another layer ends with the application.
  void a_l_arret(std::function<void()> arret);

  // Runs `io` on the calling thread until it stops. In builds with test
  // settings each handler's hold of the thread is timed, and one above
  // TENUE_MAX is reported as the runtime `nom`'s.
  void tourner(asio::io_context& io, std::string_view nom);

  // Where holds of a runtime worker are reported: the journal sets its
  // writer here; until then they go to standard error.
  using RapportTenue = void (*)(Appli& app, std::string_view ligne);
  static void rapporter_tenues_par(RapportTenue rapport);

  // Logs an exception that escaped a task or thread body.
  void panique(std::string_view nom, std::exception_ptr erreur);

  // Where every application reports its panics: the journal sets its writer
  // here when it is linked in; until then they go to standard error.
  using RapportPanique = void (*)(Appli& app, std::string_view description);
  static void rapporter_paniques_par(RapportPanique rapport);

 private:
  // An alternate signal stack for the calling thread while it lives, so that a
  // stack overflow still reaches the fatal-signal handler of the journal.
  class PileSignaux {
   public:
    PileSignaux();
    ~PileSignaux();
    PileSignaux(const PileSignaux&) = delete;
    PileSignaux& operator=(const PileSignaux&) = delete;

   private:
    std::unique_ptr<char[]> memoire_;
    bool posee_ = false;
  };

  static void preparer_fil(std::string_view nom);
  // `mesure`: the threads are runtime workers, whose holds are timed.
  void demarrer_fils(std::vector<std::thread>& fils, asio::io_context& io, unsigned n, std::string_view nom,
                     bool mesure);

  // Runtimes whose pending work can be dropped while the states, the clock
  // and the platform doubles that work touches are still there.
  using Runtime = ContexteAbandonnable;

  Reglages reglages_;
  std::mutex verrou_arrets_;
  std::vector<std::function<void()>> arrets_;
  Runtime io_;
  asio::executor_work_guard<asio::io_context::executor_type> travail_;
  std::vector<std::thread> fils_;
  // The blocking pool: its own context and threads, so each thread gets its signal stack.
  Runtime pool_;
  asio::executor_work_guard<asio::io_context::executor_type> travail_pool_;
  std::vector<std::thread> fils_pool_;
  // Before the states, which may hold its activities.
  std::unique_ptr<plateforme::Eveil> eveil_;
  std::unique_ptr<plateforme::Ouvreur> ouvreur_;
  std::unique_ptr<plateforme::Nuage> nuage_;
  std::unique_ptr<plateforme::LancementSession> lancement_session_;
  std::unique_ptr<plateforme::Permissions> permissions_;
  std::unique_ptr<plateforme::ListeProcessus> processus_;
  std::unique_ptr<plateforme::Bureau> bureau_;
  std::mutex verrou_etats_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> etats_;
  // Last, so pending waits on a test clock go before the runtime does.
  std::shared_ptr<plateforme::Horloge> horloge_;
};

}  // namespace vrix
