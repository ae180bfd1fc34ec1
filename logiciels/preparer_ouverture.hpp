#pragma once

// Opening a project: its folder found or made, what the site has and the
// folder lacks brought down (in session mode the session first and, for a
// Live set, the sounds it names), the cloud placeholders given back; then the
// music program launched on the session.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "logiciels/ouverture_fichiers.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

namespace fs = std::filesystem;

// Makes `projet` local and gives its folder, or the user's message. `id` is
// the progress id of the events. In session mode, for a Live set, the files
// it does not name still come down in a task of their own after the return.
asio::awaitable<Resultat<fs::path>> preparer_ouverture(Appli& app, std::string id, std::string projet,
                                                       bool mode_session);

// The rest of a session-mode opening, without progress events; a failure is
// logged and left to the regular download pass.
asio::awaitable<void> finir_la_descente(Appli& app, std::string projet, std::vector<FichierADescendre> fichiers,
                                        std::map<std::string, std::uint32_t> versions);

// Session files of `dossier` first (a program's project extension, in none
// of its side folders), then the others; both keep the list's order.
std::pair<std::vector<FichierADescendre>, std::vector<FichierADescendre>> separer_sessions(
    const fs::path& dossier, std::vector<FichierADescendre> fichiers);

// Blocking. The comparison keys of what the set refers to; none while the set
// is a placeholder or cannot be read.
std::set<std::string> noms_des_sons(Appli& app, const fs::path& set, const fs::path& dossier);

// Files whose destination's key is among `noms` first, then the rest.
std::pair<std::vector<FichierADescendre>, std::vector<FichierADescendre>> separer_sons_nommes(
    std::vector<FichierADescendre> fichiers, const std::set<std::string>& noms);

// Blocking. The references outside `dossier` that are placeholders, with their sizes.
std::vector<Coquille> sons_hors_dossier(Appli& app, const std::set<std::string>& references, const fs::path& dossier);

// Launches the program of the entry `application` on `session`; blocks on
// the pool, not on a worker.
asio::awaitable<Resultat<void>> ouvrir_avec(Appli& app, fs::path application, fs::path session);

}  // namespace vrix::ouvrir
