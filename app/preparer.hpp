#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

namespace fs = std::filesystem;

// The setup hook, run once when the event loop is ready.
Resultat<void> preparer(Appli& app);

// The former identifier's line, when its take-over moved something.
void noter_donnees_reprises(Appli& app, const std::vector<std::string>& lignes);

// State files reloaded at launch. One that exists but cannot be read, or that
// its reader refuses, is moved aside before its state starts empty: the next
// save would destroy it otherwise. A missing one is silent.
void charger_envois(Appli& app);
void charger_imports(Appli& app);
void charger_alertes(Appli& app);
void charger_veilles(Appli& app);

// A library link: the site project and its local folder.
struct LienBibliotheque {
  std::string projet;
  fs::path dossier;
  bool operator==(const LienBibliotheque&) const = default;
};
// The library links the registry still backs, in the links file's order; a
// registry folder that is gone is first re-pointed at the link's folder.
std::vector<LienBibliotheque> reprendre_liens_bibliotheque(Appli& app);

// The registry's dry-run line (dead links, projects in several folders), then
// the links of export and render folders removed.
void verifier_registre(Appli& app);
// The dry-run line, none when there is nothing to say.
std::optional<std::string> ligne_a_blanc(const std::map<std::string, std::string>& projets);

}  // namespace vrix::main
