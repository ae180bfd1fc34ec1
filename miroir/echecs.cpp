#include "miroir/echecs.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

std::string cle_de_projet(const FichierLocal& fichier) { return fichier.place + "/" + fichier.nom_du_projet; }

void noter_echec(Appli& app, const TacheFichier& tache, std::string_view texte) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return;
  const std::string raison = texte::remplacer_invalides(texte);
  nlohmann::ordered_json ligne;
  ligne["chemin"] = registre::cle_du_chemin(tache.fichier.chemin);
  ligne["icloud"] = tache.fichier.sans_donnees;
  ligne["projet"] = texte::remplacer_invalides(cle_de_projet(tache.fichier));
  ligne["quand"] = maintenant(app);
  ligne["raison"] = std::string(texte::debut(raison, 300));
  ligne["taille"] = tache.fichier.taille;
  ajouter_au_registre(*dossier / NOM_ECHECS, ligne.dump() + "\n");
}

}  // namespace vrix::miroir
