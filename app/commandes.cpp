#include "app/commandes.hpp"

#include <fmt/format.h>

namespace vrix::main {

// No command is served yet.
void repartir_commande(Appli&, plateforme::Appel appel, plateforme::RepondreAppel repondre) {
  repondre(std::unexpected(fmt::format("la commande {} n'est pas disponible", appel.nom)));
}

}  // namespace vrix::main
