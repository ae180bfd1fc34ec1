#pragma once

#include <set>
#include <string>
#include <vector>

namespace vrix::veille {

// One watched folder.
struct Veille {
  std::string id;
  std::string dossier;
  std::string projet;
  std::string projet_titre;
  bool pour_import = false;
};

// The watched folders and the files already seen; registered empty at start-up.
struct Veilles {
  std::vector<Veille> veilles;
  std::set<std::string> vus;
};

}  // namespace vrix::veille
