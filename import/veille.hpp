#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::veille {

namespace fs = std::filesystem;

// One watched folder.
struct Veille {
  std::string id;
  std::string dossier;
  std::string projet;
  std::string projet_titre;
  bool pour_import = false;

  bool operator==(const Veille&) const = default;
};

// The watched folders and the files already seen; registered empty at start-up.
struct Veilles {
  std::vector<Veille> veilles;
  std::set<std::string> vus;
};

// What veilles.json holds.
struct SurDisque {
  std::vector<Veille> veilles;
  std::vector<std::string> vus;
};

// veilles.json in the data folder; none without one.
std::optional<fs::path> chemin_veilles(Appli& app);

// The whole file or nothing: both members present, a repeated key, a missing
// or ill-typed field of a watch or text after the object refuse it.
std::optional<SurDisque> lire_sur_disque(std::string_view texte);

}  // namespace vrix::veille
