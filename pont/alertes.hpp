#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::alertes {

namespace fs = std::filesystem;

// The service notifications kept from alertes.json; registered empty at start-up.
struct Alertes {
  std::optional<std::string> dernier_vu;
  std::vector<std::string> annonces;  // ids already announced, oldest first
  bool question_posee = false;
};

// What alertes.json holds.
struct SurDisque {
  std::optional<std::string> dernier_vu;
  std::vector<std::string> annonces;
  bool question_posee = false;
};

// alertes.json in the data folder; none without one.
std::optional<fs::path> chemin(Appli& app);

// None when a required key is missing, a key repeats or a value has the wrong type.
std::optional<SurDisque> lire_sur_disque(std::string_view texte);

}  // namespace vrix::alertes
