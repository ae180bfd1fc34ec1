#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "miroir/chemins_projets.hpp"
#include "service/raison.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

inline constexpr std::string_view NOM_ECHECS = "miroir-echecs.jsonl";

// What the montée pass gives the task that sends one file.
struct TacheFichier {
  FichierLocal fichier;
  std::string projet;                            // site project id
  std::optional<std::string> dossier_du_site;    // site folder id in the project
  std::optional<std::string> fichier_du_site;    // a new version of this site file
  bool operator==(const TacheFichier&) const = default;
};

// The project folder relative to the followed folder: `place`/`nom_du_projet`.
std::string cle_de_projet(const FichierLocal& fichier);

// One failure line in `miroir-echecs.jsonl`, the reason cut to 300 characters. Silent.
void noter_echec(Appli& app, const TacheFichier& tache, std::string_view texte);

}  // namespace vrix::miroir
