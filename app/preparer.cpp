#include "app/preparer.hpp"

#include "app/appli.hpp"
#include "app/fenetre_principale.hpp"

namespace vrix::main {

Resultat<void> preparer(Appli& app) {
  auto fenetre = creer_fenetre_principale(app);
  if (!fenetre) return std::unexpected(fenetre.error());
  attacher_gestionnaires(app, **fenetre);
  return {};
}

}  // namespace vrix::main
