#pragma once

#include <filesystem>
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

// Renames the file `<name>.illisible`, or the first free `<name>.illisible.N`,
// and says so in the journal; answers where it went.
std::optional<fs::path> mettre_de_cote(Appli& app, const fs::path& chemin);

}  // namespace vrix::main
