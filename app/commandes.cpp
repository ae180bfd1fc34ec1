#include "app/commandes.hpp"

namespace vrix::main {

// No command is served yet.
void repartir_commande(Appli&, plateforme::Appel appel, plateforme::RepondreAppel repondre) {
  repondre(std::unexpected(plateforme::commande_indisponible(appel.nom)));
}

}  // namespace vrix::main
