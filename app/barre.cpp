#include "app/barre.hpp"

namespace vrix::barre {

void brancher(Affichage) {}
void lancer(Appli&) {}
void afficher_etat(Appli&, plateforme::Menu&, const std::string&, const std::string&,
                   const std::optional<std::string>&) {}

}  // namespace vrix::barre

namespace vrix::main {

std::string texte_place(unsigned long long, unsigned long long) { return {}; }

}  // namespace vrix::main
