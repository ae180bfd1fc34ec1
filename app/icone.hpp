#pragma once

// The tray: its menu and icon, what its items do, the local panel "envois"
// and the file picker that makes a deposit.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/resultat.hpp"
#include "plateforme/menus.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

namespace fs = std::filesystem;

inline constexpr std::string_view ID_ICONE = "vrix";
inline constexpr std::string_view LIBELLE_ENVOIS = "envois";
inline constexpr std::string_view TEXTE_REPRENDRE = "Reprendre les envois";
inline constexpr std::string_view TEXTE_SUSPENDRE = "Suspendre les envois";
inline constexpr std::string_view TITRE_DEPOT = "Quels fichiers déposer dans VRIX ?";

// The item "suspendre" offers the opposite of the current state.
std::string_view texte_pause(bool suspendu);

// The render light's check item, checked as the held render state says. It
// leaves the shown menu with the other render entries but lives on here,
// where the light's switch still sets its mark.
struct EntreeRendusAuto {
  plateforme::ElementMenu element;
};
// The item from the render state, kept, with the light's hook registered once.
plateforme::ElementMenu entree_rendus_auto(Appli& app);

// The fourteen entries of the tray's menu, the render ones included.
std::vector<plateforme::ElementMenu> entrees_icone(bool suspendu, plateforme::ElementMenu rendus_feu);

// The tray's menu without the render entries, the status display and its
// task, the pause text updater, then the icon; an error ends the start-up.
Resultat<void> preparer_icone(Appli& app, plateforme::ElementMenu rendus_feu);

// The icon "vrix" on the menu, with the menu handler.
Resultat<void> construire_icone(Appli& app, std::shared_ptr<plateforme::Menu> menu);

// Every menu event of the application, the menubar's included.
void sur_menu_icone(Appli& app, const std::string& id);

// Window "envois": built on first request, then shown and focused.
void ouvrir_fenetre_envois(Appli& app);

// The picker on a blocking thread; returns at once.
void deposer_fichiers(Appli& app);
// What the picker gave that is a file of this machine.
std::vector<fs::path> fichiers_choisis(const std::vector<plateforme::Choisi>& choisis);

void quitter(Appli& app);

// The tray's image, shipped in the bundle; empty outside one.
fs::path image_icone();

}  // namespace vrix::main
