#pragma once

// The background work started at launch: one row of data per task (where it
// runs, when it first acts, how it repeats, whether it starts at all) and the
// scheduler that runs a row's body on the application's clock.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "service/session_partagee.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

using Duree = plateforme::Horloge::duree;

enum class Lieu {
  Principal,  // a task on the main runtime
  Fond,       // a task on the low-priority background runtime
  Bloquant,   // a job on the main runtime's blocking pool
  Fil,        // a dedicated thread
};

enum class Repetition {
  Periode,        // again `periode` after the end of each run
  UneFois,        // a single run
  PeriodeRendue,  // again after the wait the run gives (`periode` when it gives none)
  BouclePropre,   // the body loops by itself: the scheduler runs it once
};

// A run's body, a plain function or a coroutine; what it answers matters only
// to a row whose run gives its period.
using CorpsSimple = std::function<std::optional<Duree>(Appli&)>;
using CorpsAsync = std::function<asio::awaitable<std::optional<Duree>>(Appli&)>;

struct Rangee {
  int numero = 0;
  std::string nom;
  Lieu lieu = Lieu::Principal;
  Duree premier{};
  Repetition repetition = Repetition::UneFois;
  Duree periode{};
  // Whether the row starts at all; empty: always.
  std::function<bool(Appli&)> condition{};
  std::variant<CorpsSimple, CorpsAsync> corps{};
};

// Starts a task on the background runtime; the row's panic boundary wraps it.
using LanceurFond = std::function<void(std::string nom, std::function<asio::awaitable<void>()> tache)>;
// The application's background runtime as a starter; an empty one starts no
// row of that runtime.
LanceurFond lanceur_fond(Appli& app);

// The table, in start order.
const std::vector<Rangee>& taches_lancement();

// Row 21's single run: the studio's duplicate artist projects.
asio::awaitable<void> tache_studio_differee(Appli& app);
// Row 25's single run: the library freeing pass, whose outcome is its own record.
asio::awaitable<void> tache_liberation(Appli& app);
// Row 27's calls after each written session file: the Finder deposits, then
// the library export.
fichiers::AppelsFinder appels_finder(Appli& app);
// Row 28's run: the library follows the site.
asio::awaitable<void> tache_bibliotheque(Appli& app);

// Starts one row at its place when its condition holds; answers whether it
// started. Runs of a row never overlap, and a panic ends that row alone.
bool lancer_rangee(Appli& app, const Rangee& rangee, const LanceurFond& fond);
// The table's rows numbered `premier` to `dernier`, in table order.
void lancer_rangees(Appli& app, int premier, int dernier);

// Before the application is destroyed: the round under way of each row on a
// thread of its own ends, and no other starts (a sleeping one never wakes
// into a destroyed application).
void arreter_fils(Appli& app);

}  // namespace vrix::main
