#pragma once

// Following an opened project: one thread per project watches its folder and
// hands each settled batch of changed files to the project upload, sets and
// top-level files first.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

namespace fs = std::filesystem;

// One read of the channel waits at most this long, so moves and settled
// batches are seen even when nothing changes.
inline constexpr std::chrono::seconds ATTENTE_SUIVI{1};
// A batch leaves once this many whole seconds have passed since its first change.
inline constexpr std::chrono::seconds REPOS_SUIVI{3};

// SUIVIS_LANCES: the projects whose follow thread was started in this
// process. It only grows, so a project whose thread ended is not followed
// again before a restart.
struct SuivisLances {
  std::vector<std::string> projets;
};

// Starts the follow thread of `projet` on `dossier`, unless one was already
// started for this project (whatever its folder). Returns at once.
void lancer_suivi(Appli& app, std::string projet, fs::path dossier);

// The thread's body: returns when the folder cannot be watched at all, when
// the notifications end, or when the application stops.
void suivre_session(Appli& app, const fs::path& dossier, const std::string& projet);

// The upload of one batch: the first files, then the others in a task of
// their own. The counts that come back are not read.
asio::awaitable<void> tache_montee(Appli& app, std::string projet, fs::path dossier, std::vector<fs::path> premiers,
                                   std::vector<fs::path> autres);
asio::awaitable<void> tache_montee_suite(Appli& app, std::string projet, fs::path dossier,
                                         std::vector<fs::path> fichiers);

}  // namespace vrix::ouvrir
