#pragma once

// The menubar of the application's windows, its handler, the target window of
// a page action and the zoom each window keeps.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/resultat.hpp"
#include "plateforme/menus.hpp"

namespace vrix {
class Appli;
}
namespace vrix::plateforme {
class Fenetre;
}

namespace vrix::main {

// The six menus; the system's Hide, Hide Others and Show All have no
// counterpart here.
std::vector<plateforme::ElementMenu> entrees_barre();

// Installs the menubar and its handler; an error ends the start-up.
Resultat<void> menu_application(Appli& app);

// Every menu event of the application, the tray's included.
void sur_menu_barre(Appli& app, const std::string& id);

// The first focused window, else "principale", else none.
std::shared_ptr<plateforme::Fenetre> fenetre_visee(Appli& app);

// The zoom of each window label, for the life of the process.
struct Zooms {
  std::vector<std::pair<std::string, double>> facteurs;
};
inline constexpr double PAS_ZOOM = 0.1;
inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 3;
inline constexpr double ZOOM_NORMAL = 1;

// The factor after a step (+1, -1) or a reset (0): one decimal, within the bounds.
double zoom_apres(double actuel, int sens);

}  // namespace vrix::main
