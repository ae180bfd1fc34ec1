#pragma once

// What every library pass shares: where each site project sits, the writer of
// the links file, and the small filters on names and paths.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/arbre_du_site.hpp"
#include "service/bibliotheque.hpp"

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

struct PlaceProjet {
  std::string id;
  std::string titre;               // the project folder's name, numbered when needed
  std::vector<std::string> place;  // from the activity folder down to the folder holding the project
  bool operator==(const PlaceProjet&) const = default;
};

// Sorted by id; the smaller id keeps a plain title when two would share a
// folder name.
std::vector<PlaceProjet> places(const rangement::ArbreDuSite& arbre, bool studio);

// Sets the project's folder in the links file, then places Live's project
// information in it; the outcome goes to the journal.
void relier(Appli& app, std::string_view projet, const fs::path& dossier);

bool a_ecarter(std::string_view dossier);
// Whether a set is renamed along with its project.
bool set_renommable(std::string_view nom);
bool est_fichier_finder(std::string_view nom);
std::optional<std::pair<std::string, std::string>> lien_de_ligne(const std::map<std::string, std::string>& liens,
                                                                 const nlohmann::json& ligne);
// The names of the Live sets directly in the folder.
std::vector<std::string> sets_du_dossier(const fs::path& dossier);

}  // namespace vrix::bibliotheque
