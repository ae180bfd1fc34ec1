#pragma once

// The site's settings page: what it reads of this computer's settings, the
// changes it may make, and the folder it asks to pick.
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "pont/reglages.hpp"

namespace vrix {
class Appli;
}

namespace vrix::pont {

// The six members, each object's members in byte order. Never fails: the
// activities fall back on the followed folders when the site cannot list them.
asio::awaitable<nlohmann::json> reglages(Appli& app);

// In the list's order; the first failure stops, what came before stays applied.
// Touches the disk: for the blocking pool.
Resultat<void> appliquer_reglages(Appli& app, const std::vector<Changement>& changements);

// GET and POST `reglages`, POST `choisir-dossier`, GET `activites` and `etat/<projet>`.
void installer_routes(Appli& app);

}  // namespace vrix::pont
