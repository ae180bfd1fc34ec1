#include "app/maj.hpp"
#include "noyau/appli.hpp"

namespace vrix::main {

void ajouter_entree_maj(Appli& app, std::shared_ptr<plateforme::Menu> menu, std::string id) {
  app.etat_ou_nouveau<EntreesMaj>().avec(
      [&](EntreesMaj& e) { e.entrees.push_back({.menu = std::move(menu), .id = std::move(id)}); });
}

}  // namespace vrix::main
