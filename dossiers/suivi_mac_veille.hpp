#pragma once

// The watch of each followed folder: one thread per folder gathers the paths
// the user changes there and hands them to the replay once they have settled
// for five whole seconds and no pass holds the watch back.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plateforme/changements.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::suivi_mac {

namespace fs = std::filesystem;

// How long one read of the channel waits, so that a settled batch leaves
// within about a second even when nothing else comes.
inline constexpr std::chrono::seconds ATTENTE_MESSAGE{1};
// A batch leaves once more than this many whole seconds have passed since its first change.
inline constexpr std::chrono::seconds REPOS{4};

// DOSSIERS_VEILLES: the folders that have a watch thread in this process;
// never emptied, so a folder whose watch ended is not watched again.
struct DossiersVeilles {
  std::vector<fs::path> dossiers;
};

// The changed paths of one thread, each under the followed folder's own
// spelling, and the instant of the first change that entered them.
struct Lot {
  std::set<fs::path> chemins;
  std::optional<plateforme::Horloge::instant_t> premier;
};

// Adds the paths of an event that lie under `racine`, re-expressed there; the
// first one to enter an empty batch sets its instant to `maintenant`.
void ajouter(Lot& lot, const fs::path& racine, const std::vector<fs::path>& chemins,
             plateforme::Horloge::instant_t maintenant);
// Not empty, and more than REPOS whole seconds since its first change.
bool pret(const Lot& lot, plateforme::Horloge::instant_t maintenant);

// Where a batch goes: by default the replay, started on the main runtime
// with its own copy of the paths. Tests put their own.
using Rejeu = std::function<void(Appli&, const std::string& org, const fs::path& racine, std::vector<fs::path> chemins)>;
void installer_rejeu(Appli& app, Rejeu rejeu);

// Which changed paths the watch leaves out of its batches: the fresh exports
// the exports code files and sends itself. `app/` installs it at start-up;
// without it every path counts.
using FiltreExport = std::function<bool(Appli&, const fs::path&)>;
void installer_filtre_export(Appli& app, FiltreExport filtre);

// Starts the watch of `racine` for `org` on a thread of its own, unless the
// folder is already watched (the same bytes, or the same components). Returns at once.
void veiller(Appli& app, std::string org, fs::path racine);
// The thread's body: returns when the watch cannot be set up, when the
// notifications end, or when the application stops.
void fil_de_veille(Appli& app, const std::string& org, const fs::path& racine);
// Releases what the thread held.
void fin_de_veille(std::unique_ptr<plateforme::Notificateur> notificateur);

}  // namespace vrix::suivi_mac
