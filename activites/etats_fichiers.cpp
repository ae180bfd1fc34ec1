#include "activites/etats_fichiers.hpp"

namespace vrix::activite {

std::optional<FichierAMonter> fichier_a_monter(const LigneFichier& ligne) {
  if (!ligne.chemin) return std::nullopt;
  switch (ligne.etat) {
    case EtatFichier::a_envoyer: return FichierAMonter{*ligne.chemin, ligne.nom, std::nullopt};
    case EtatFichier::modifie:
    case EtatFichier::conflit:
      // A new version needs the site file it belongs to.
      if (!ligne.fichier) return std::nullopt;
      return FichierAMonter{*ligne.chemin, ligne.nom, ligne.fichier};
    default: return std::nullopt;
  }
}

}  // namespace vrix::activite
