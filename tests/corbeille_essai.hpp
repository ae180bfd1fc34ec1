#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace vrix::essai {

// The records of a Trash folder that carry their deletion date: the item's
// name in the Trash, and the Path= it came from.
inline std::map<std::string, std::string> notes_de_corbeille(const std::filesystem::path& corbeille) {
  std::map<std::string, std::string> notes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(corbeille / "info", ec)) {
    std::ifstream flux(e.path());
    std::string chemin;
    bool date = false;
    for (std::string ligne; std::getline(flux, ligne);) {
      if (ligne.starts_with("Path=")) chemin = ligne.substr(5);
      if (ligne.starts_with("DeletionDate=") && ligne.size() > 13) date = true;
    }
    if (date) notes[e.path().stem().string()] = chemin;
  }
  return notes;
}

}  // namespace vrix::essai
