#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Files already sent: content fingerprint → identifier of the file on the site.
using Envoyes = std::map<std::string, std::string, std::less<>>;

// The files already sent (the map of imports.json) and the current plan;
// registered empty at start-up. Nothing holds its lock while reading a file
// or writing imports.json.
struct Importation {
  Envoyes envoyes;
  std::optional<Plan> plan;
};

// Whether the content with this fingerprint is already on the site.
bool deja_envoye(Appli& app, std::string_view empreinte);
// Notes the content as sent as that site file (a later identifier replaces an
// earlier one) and saves imports.json; a failed write is ignored.
void noter_envoye(Appli& app, const std::string& empreinte, const std::string& fichier);
// imports.json in the data folder, created first; none when it cannot be.
std::optional<fs::path> chemin_imports(Appli& app);
// A copy of the current import plan.
std::optional<Plan> plan_courant(Appli& app);

// imports.json's text: two spaces of indentation, one member per line, "{}" when empty.
std::string texte_imports(const Envoyes& envoyes);
// The map imports.json holds: a JSON object of texts; none for anything else.
std::optional<Envoyes> lire_imports(std::string_view octets);

// What loading imports.json at start found.
enum class Chargement {
  rien,          // no data folder, no file, or an empty one: nothing to load
  charge,        // an object of texts: it replaced the map of files already sent
  non_conforme,  // a file that cannot be read or is not an object of texts: the map is left as it was
};
// Loads imports.json into the map of files already sent; logs nothing.
Chargement charger_imports(Appli& app);

}  // namespace vrix::importation
