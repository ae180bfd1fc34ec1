#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/resultat.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::depots {

namespace fs = std::filesystem;

inline constexpr std::string_view EVENEMENT = "vrix-bureau-depot";

// Files dropped or opened, waiting in memory until the page picks a project.
struct DepotEnAttente {
  std::string id;
  std::uint64_t quand = 0;
  std::vector<fs::path> pistes;
};

// The given paths expanded into audio tracks, sorted, without duplicates.
std::vector<fs::path> lister_pistes(const std::vector<fs::path>& chemins);

// Turns the paths into one pending deposit announced to the pages; without
// any track, a banner says there is nothing to send. Runs on a blocking
// thread: waits until 8 s after the launch instant first (none: no wait).
void recevoir(Appli& app, const std::vector<fs::path>& chemins,
              std::optional<plateforme::Horloge::instant_t> lancement);

inline constexpr std::string_view TEXTE_DEPOT_PARTI =
    "Ce dépôt n'existe plus. Glisse à nouveau les fichiers sur la fenêtre.";

// Takes the deposit out of the pending list, once, and queues its tracks for
// the project: the number queued.
Resultat<std::size_t> prendre(Appli& app, std::string_view depot, const std::string& projet,
                              const std::string& titre);

// A copy of the pending deposits, in creation order.
std::vector<DepotEnAttente> en_attente();

}  // namespace vrix::depots
