#pragma once

#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

// The application's command handler for the local pages.
void repartir_commande(Appli& app, plateforme::Appel appel, plateforme::RepondreAppel repondre);

}  // namespace vrix::main
