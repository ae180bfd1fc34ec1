#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vrix {
class Appli;
}
namespace vrix::plateforme {
class Menu;
}

namespace vrix::barre {

// The status display: synchronisation text, menu line, counter beside the icon.
using Affichage =
    std::function<void(const std::string& synchro, const std::string& ligne, const std::optional<std::string>& compteur)>;

// Keeps the display unless one is already kept.
void brancher(Affichage affichage);
// Starts the 5-second status task on the application's runtime.
void lancer(Appli& app);
// Shows the line in the tray menu's "etat-synchro" item, the counter and the
// title on the tray icon "vrix".
void afficher_etat(Appli& app, plateforme::Menu& menu, const std::string& synchro, const std::string& ligne,
                   const std::optional<std::string>& compteur);

}  // namespace vrix::barre

namespace vrix::main {

// "{} Go libérés, {} Go libres", both in tenths of gigabytes.
std::string texte_place(unsigned long long liberes, unsigned long long libres);

}  // namespace vrix::main
