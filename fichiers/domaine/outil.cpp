#include "fichiers/domaine/outil.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"

namespace vrix::domaine {

namespace {

using plateforme::DomaineFournisseur;
using plateforme::Domaines;
using plateforme::RefusDomaines;
using namespace std::chrono_literals;

// How often the waiting thread looks at the clock: a manual clock moves
// without waking anybody.
constexpr auto COUP_D_OEIL = 20ms;

// Where the run's outcome waits for the main thread; the first one given counts.
struct Fin {
  std::mutex verrou;
  std::condition_variable cv;
  std::optional<Issue> issue;

  void donner(Issue i) {
    {
      std::lock_guard l(verrou);
      if (!issue) issue = std::move(i);
    }
    cv.notify_all();
  }
};

// A task that starts at once and is resumed by the system's answers.
struct Tache {
  struct promise_type {
    Tache get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Resumes the task once. A handler dropped without an answer takes the task
// with it, so nothing waits forever on a system that went away.
class Reprise {
 public:
  explicit Reprise(std::coroutine_handle<> h) : h_(h) {}
  ~Reprise() {
    if (!pris_.exchange(true)) h_.destroy();
  }
  Reprise(const Reprise&) = delete;
  Reprise& operator=(const Reprise&) = delete;
  // False for a second answer.
  bool prendre() { return !pris_.exchange(true); }
  void reprendre() { h_.resume(); }

 private:
  std::coroutine_handle<> h_;
  std::atomic<bool> pris_{false};
};

// One request to the system, awaited until its handler runs. Awaited as a
// named object: g++ 12 destroys some temporaries of a co_await expression twice.
template <class R>
struct Demande {
  using Lancer = std::function<void(std::function<void(R)>)>;
  explicit Demande(Lancer l) : lancer(std::move(l)) {}
  Lancer lancer;
  std::optional<R> resultat;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    auto reprise = std::make_shared<Reprise>(h);
    // Nothing of the task's frame is touched once the request is made: its
    // answer may already have resumed the task, here or on another thread,
    // and the task may have ended.
    auto l = std::move(lancer);
    l([this, reprise](R r) {
      if (!reprise->prendre()) return;
      resultat = std::move(r);
      reprise->reprendre();
    });
  }
  R await_resume() { return std::move(*resultat); }
};

using Liste = std::pair<std::vector<DomaineFournisseur>, std::optional<RefusDomaines>>;
using Reponse = std::optional<RefusDomaines>;

// The list comes even with a refusal, and is used.
Demande<Liste> existants(Domaines& d) {
  return Demande<Liste>([&d](std::function<void(Liste)> fin) {
    d.domaines([fin](std::vector<DomaineFournisseur> l, std::optional<RefusDomaines> r) { fin({std::move(l), r}); });
  });
}

Demande<Reponse> retirer(Domaines& d, DomaineFournisseur domaine) {
  return Demande<Reponse>([&d, domaine](std::function<void(Reponse)> fin) { d.retirer(domaine, fin); });
}

Demande<Reponse> ajouter(Domaines& d, DomaineFournisseur domaine) {
  return Demande<Reponse>([&d, domaine](std::function<void(Reponse)> fin) { d.ajouter(domaine, fin); });
}

Demande<Reponse> signaler(plateforme::GestionnaireDomaine& g) {
  return Demande<Reponse>([&g](std::function<void(Reponse)> fin) { g.signaler_ensemble_de_travail(fin); });
}

enum class Chemin { Aucun, Retirer, Activites, Signaler };

Chemin chemin(const std::vector<std::string>& arguments) {
  for (auto [mot, c] : {std::pair{RETIRER, Chemin::Retirer}, std::pair{ACTIVITES, Chemin::Activites},
                        std::pair{SIGNALER, Chemin::Signaler}})
    if (std::ranges::find(arguments, mot) != arguments.end()) return c;
  return Chemin::Aucun;
}

bool porte(const std::vector<DomaineFournisseur>& domaines, const std::string& identifiant) {
  return std::ranges::find(domaines, identifiant, &DomaineFournisseur::identifiant) != domaines.end();
}

Tache derouler(Domaines& d, std::optional<fs::path> conteneur, std::vector<std::string> arguments,
               std::shared_ptr<Fin> fin) {
  int code = 0;
  std::vector<std::string> resultats;
  auto dire = [&code](const Reponse& refus, std::string_view succes) {
    if (!refus) return std::string(succes);
    code = 1;
    return "refusé (" + refus->description + ")";
  };

  try {
    auto liste = existants(d);
    const auto d0 = (co_await liste).first;
    switch (chemin(arguments)) {
      case Chemin::Aucun:
        break;
      case Chemin::Retirer:
        for (const auto& domaine : d0) {
          auto retrait = retirer(d, domaine);
          const auto refus = co_await retrait;
          resultats.push_back(domaine.nom + " " + dire(refus, "retiré"));
        }
        break;
      case Chemin::Activites: {
        const auto activites = voulus(conteneur);
        if (activites.empty()) {
          fin->donner({std::string(AUCUNE_ACTIVITE), 1});
          co_return;
        }
        for (const auto& domaine : d0) {
          if (std::ranges::find(activites, domaine.identifiant, &Activite::org) != activites.end()) continue;
          auto retrait = retirer(d, domaine);
          const auto refus = co_await retrait;
          resultats.push_back(domaine.nom + " " + dire(refus, "retiré"));
        }
        for (const auto& a : activites) {
          if (std::ranges::find(d0, DomaineFournisseur{a.org, a.nom}) != d0.end()) continue;
          auto ajout = ajouter(d, DomaineFournisseur{a.org, a.nom});
          const auto refus = co_await ajout;
          resultats.push_back(a.nom + " " + dire(refus, porte(d0, a.org) ? "renommé" : "ajouté"));
        }
        // A failed signal here is neither told nor counted.
        auto seconde = existants(d);
        const auto d1 = (co_await seconde).first;
        for (const auto& domaine : d1) {
          auto g = d.gestionnaire(domaine);
          if (!g) continue;
          auto signal = signaler(*g);
          co_await signal;
        }
        std::vector<std::string> noms;
        for (const auto& a : activites) noms.push_back(a.nom);
        resultats.push_back(fmt::format("{}", fmt::join(noms, ", ")));
        break;
      }
      case Chemin::Signaler:
        for (const auto& domaine : d0) {
          Reponse refus;
          if (auto g = d.gestionnaire(domaine)) {
            auto signal = signaler(*g);
            refus = co_await signal;
          }
          resultats.push_back(domaine.nom + " " + dire(refus, "signalé"));
        }
        break;
    }
    fin->donner({fmt::format("{}", fmt::join(resultats, " ; ")), code});
  } catch (const std::exception& e) {
    fin->donner({e.what(), 1});
  }
}

}  // namespace

std::vector<Activite> voulus(const std::optional<fs::path>& conteneur) {
  if (!conteneur) return {};
  auto octets = fichiers::lire_tout(*conteneur / bibliotheque::NOM_ARBRE);
  if (!octets) return {};
  const auto j = nlohmann::json::parse(*octets, nullptr, false);
  if (!j.is_object() || !j.contains("activites") || !j["activites"].is_array()) return {};
  std::vector<Activite> activites;
  for (const auto& e : j["activites"]) {
    if (!e.is_object() || !e.contains("org") || !e["org"].is_string() || !e.contains("nom") || !e["nom"].is_string())
      return {};
    activites.push_back({e["org"].get<std::string>(), e["nom"].get<std::string>()});
  }
  return activites;
}

Issue executer(Domaines& domaines, const std::optional<fs::path>& conteneur, const std::vector<std::string>& arguments,
               plateforme::Horloge& horloge) {
  auto fin = std::make_shared<Fin>();
  const auto echeance = horloge.instant() + LIMITE;
  // The first request is made on a thread of its own: a system that blocks
  // inside a call must not keep the time limit from being seen.
  std::thread tache([&domaines, conteneur, arguments, fin] { derouler(domaines, conteneur, arguments, fin); });
  std::unique_lock l(fin->verrou);
  while (!fin->issue && horloge.instant() < echeance) fin->cv.wait_for(l, COUP_D_OEIL);
  if (!fin->issue) {
    fin->issue = Issue{std::string(SANS_REPONSE), 1};
    l.unlock();
    // The task is abandoned where it stands.
    tache.detach();
    return {std::string(SANS_REPONSE), 1};
  }
  Issue issue = *fin->issue;
  l.unlock();
  tache.join();
  return issue;
}

}  // namespace vrix::domaine
