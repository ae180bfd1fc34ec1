#include "app/preparer.hpp"

#include "app/fenetre_principale.hpp"
#include "noyau/appli.hpp"
#include "service/journal.hpp"

namespace vrix::main {

Resultat<void> preparer(Appli& app) {
  auto fenetre = creer_fenetre_principale(app);
  if (!fenetre) return std::unexpected(fenetre.error());
  attacher_gestionnaires(app, **fenetre);
  // From here a crash or an escaped exception leaves its line in the journal.
  journal::installer_panique(app);
  return {};
}

}  // namespace vrix::main
