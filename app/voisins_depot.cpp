#include "app/voisins_depot.hpp"

#include "envois/empreinte.hpp"
#include "miroir/faits.hpp"
#include "miroir/stockage.hpp"
#include "service/ouvertures.hpp"

namespace vrix::main {

depot::Voisins voisins_depot() {
  return {.ceder_a_l_ouverture = ouvrir::ceder_a_l_ouverture,
          .noter_rapatrie = miroir::noter_rapatrie,
          .est_rapatrie = miroir::est_rapatrie,
          .agir_icloud = stockage::agir_icloud,
          .empreinte = importation::empreinte};
}

}  // namespace vrix::main
