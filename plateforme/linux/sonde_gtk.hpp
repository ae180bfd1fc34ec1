#pragma once

// Test builds only: what a user sees of the GTK layer's menus, tray icon and
// dialogs, read from the widgets themselves, and what a user does there.
// Any thread; the work runs on the main thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/bureau.hpp"

namespace vrix::plateforme::sonde {

// The tray's menu (`fenetre` empty) or a window's menubar, shortcuts left out.
std::vector<ElementMenu> menu_vu(Bureau& bureau, const std::string& fenetre);
// Activates the item as a click does; nothing for an item the user cannot
// reach (absent or disabled).
void choisir(Bureau& bureau, const std::string& fenetre, const std::string& id);
void choisir_standard(Bureau& bureau, const std::string& fenetre, Standard standard);
std::optional<IconeVue> icone(Bureau& bureau, const std::string& id);
std::optional<DialogueVu> dialogue(Bureau& bureau);
// The names the open picker lists, as it shows them (it fills its list
// some time after it opens).
std::vector<std::string> noms_du_choix(Bureau& bureau);
// Selects the paths in the open picker as a user would, then accepts; none cancels.
Resultat<void> repondre_choix(Bureau& bureau, const std::optional<std::vector<std::filesystem::path>>& chemins);
void repondre_message(Bureau& bureau, bool accepter);
// The Escape key in the open message dialog, as a user presses it.
void echap(Bureau& bureau);
// The title of the open about dialog.
std::optional<std::string> a_propos(Bureau& bureau);

}  // namespace vrix::plateforme::sonde
