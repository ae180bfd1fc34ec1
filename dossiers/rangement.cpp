#include "dossiers/rangement.hpp"

#include <fmt/format.h>

#include "plateforme/corbeille.hpp"

namespace vrix::rangement {

Resultat<void> mettre_a_la_corbeille(const fs::path& chemin) {
  if (plateforme::mettre_a_la_corbeille(chemin)) return {};
  return Erreur(fmt::format("« {} » n'a pas pu aller à la Corbeille", chemin.string()));
}

}  // namespace vrix::rangement
