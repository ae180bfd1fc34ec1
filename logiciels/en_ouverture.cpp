/*
 * Tells whether a path touches the folder of a project now opening, by matching the ids in
 * OUVERTURES_EN_COURS with the registry's links.
 */
#include "logiciels/en_ouverture.hpp"

#include <algorithm>

#include "logiciels/ouvrir.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"

namespace vrix::ouvrir {

bool en_ouverture(Appli& app, const std::filesystem::path& chemin) {
  // Copied: the registry is never read under the list's lock.
  const auto en_cours = OUVERTURES_EN_COURS.copie();
  if (en_cours.empty()) return false;
  const auto registre = registre::lire(app);
  return std::ranges::any_of(registre->projets, [&](const auto& lien) {
    if (std::ranges::find(en_cours, lien.second) == en_cours.end()) return false;
    const std::filesystem::path dossier(lien.first);
    // Tested both ways: with /x/a opening, both /x and /x/a/Audio match.
    return commun::commence_par(dossier, chemin) || commun::commence_par(chemin, dossier);
  });
}

}  // namespace vrix::ouvrir
