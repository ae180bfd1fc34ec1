/*
 * Repairs a data folder's Live projects once: without a marker file, it gathers the followed
 * folders and the studio's, adds the information folder to the projects found without one, then
 * writes the marker and logs the count.
 */
#include "logiciels/infos_ableton.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "miroir/etat.hpp"
#include "service/ableton.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/studio.hpp"

namespace vrix::logiciels {

namespace fs = std::filesystem;

void reparer_infos_ableton(Appli& app) {
  const auto marqueur = ouvrir::fichier_de_donnees(app, MARQUEUR_INFOS_ABLETON);
  if (!marqueur) return;
  struct stat st {};
  // Only the file's presence counts; its content is not read.
  if (::stat(marqueur->c_str(), &st) == 0) return;

  std::vector<fs::path> racines;
  for (const auto& etat : miroir::etats(app)) racines.emplace_back(etat.racine);
  if (const auto studio = studio::lire_config(app)) racines.emplace_back(studio->racine);

  nlohmann::json repares = nlohmann::json::array();
  for (const auto& racine : racines) {
    for (const auto& dossier : ableton::projets_sans_infos(racine)) {
      const auto pose = ableton::poser_infos_projet(dossier);
      // A failed attempt and one that put nothing are both left out of the list.
      if (pose && *pose) repares.push_back(dossier.string());
    }
  }
  // Taken before the list is moved into the marker's content, which would leave it empty.
  const auto nombre = repares.size();
  const nlohmann::json contenu = {{"reparés", std::move(repares)}};
  // Replaced whole, so that a crash never leaves half a marker that still stops the repair.
  (void)fichiers::ecrire_atomique(*marqueur, contenu.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  journal::ecrire(app, fmt::format("projets Ableton : {} dossier(s) sans « Ableton Project Info » réparés", nombre));
}

}  // namespace vrix::logiciels
