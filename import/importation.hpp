#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/noms_fichiers.hpp"

namespace vrix {
class Appli;
}

namespace vrix::importation {

namespace fs = std::filesystem;

// One batch of an import plan, as far as the commands edit it.
struct Lot {
  std::string id;
  std::optional<std::string> projet;
  std::optional<std::string> projet_titre;
  bool a_creer = false;
  bool retenu = false;
};

struct Plan {
  std::vector<Lot> lots;
};

// The files already sent (the map of imports.json) and the current plan;
// registered empty at start-up.
struct Importation {
  nlohmann::json envoyes = nlohmann::json::object();
  std::optional<Plan> plan;
};

// imports.json in the data folder; none without one.
std::optional<fs::path> chemin_imports(Appli& app);

}  // namespace vrix::importation
