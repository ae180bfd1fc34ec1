#include "app/preparer.hpp"

#include "app/appli.hpp"
#include "app/fenetre_principale.hpp"

namespace vrix::main {

Resultat<void> preparer(Appli& app) {
  auto principale = creer_fenetre_principale(app);
  if (!principale) return std::unexpected(principale.error());
  return {};
}

}  // namespace vrix::main
