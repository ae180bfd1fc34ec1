#pragma once

// The arrangement sits above the mirror: the download pass and the daily
// check reach its plan and its proposals through functions installed at
// start-up. Nothing installed: they do without, as before.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// What the daily check keeps of a plan.
struct PlanDeRangement {
  std::uint64_t a_deplacer = 0;
  std::uint64_t vides = 0;
  bool operator==(const PlanDeRangement&) const = default;
};

struct AppelsRangement {
  // The plan alone, nothing moved; the failure's text.
  std::function<asio::awaitable<Resultat<PlanDeRangement>>(Appli&, std::string, std::filesystem::path)> planifier{};
  // A proposal to the user; the failure's text.
  std::function<asio::awaitable<std::optional<std::string>>(Appli&, std::string, std::filesystem::path)> proposer{};
};

void installer_rangement(Appli& app, AppelsRangement appels);
AppelsRangement rangement_installe(Appli& app);

}  // namespace vrix::miroir
