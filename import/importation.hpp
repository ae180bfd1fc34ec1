#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vrix::importation {

namespace fs = std::filesystem;

// The last name of the path; empty when there is none or it is not valid UTF-8.
std::string nom_fichier(const fs::path& chemin);
// The extension with only A-Z lower-cased; none when absent or not valid UTF-8.
std::optional<std::string> extension(const fs::path& chemin);
// The nine sound extensions that imports accept.
bool a_extension_audio(const fs::path& chemin);
// A session or folder name cleaned into a project title.
std::string titre_sans_backup(std::string_view nom);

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

}  // namespace vrix::importation
