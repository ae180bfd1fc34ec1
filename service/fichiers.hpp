#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fichiers.hpp"

namespace vrix {
class Appli;
}

namespace vrix::fichiers {

namespace fs = std::filesystem;

// Set when a folder is newly linked to a project: the shared-session task
// then rebuilds the library file of the Finder extension, and clears it.
inline std::atomic<bool> bibliotheque_a_refaire{false};

// Set by the uninstall before the data folder goes to the Trash: from then on
// no path is given under it and the journal writes there no more, so nothing
// brings the folder back before the process ends.
inline std::atomic<bool> donnees_retirees{false};

// The app-group container shared with the Finder extension and the domain tool.
inline constexpr std::string_view GROUPE = "QX3TB7LW2N.app.vrix.radivo";

// The data folder joined with `nom`, creating the folder first; none when the
// folder cannot be resolved or created, or went with the uninstall.
std::optional<fs::path> chemin(Appli& app, std::string_view nom);

// Renames the state file `<name>.illisible`, or the first free
// `<name>.illisible.N`, and says so in the journal; answers where it went.
// A file the application cannot read is set aside before an empty state
// could overwrite it on the next save.
std::optional<fs::path> mettre_de_cote(Appli& app, const fs::path& chemin);

// What `lire` makes of a state file's text; none when the file is missing
// (silent), or when it cannot be read or `lire` refuses it: the file is then
// set aside first.
template <class Lire>
auto lire_ou_mettre_de_cote(Appli& app, const fs::path& chemin, Lire lire) -> decltype(lire(std::string_view{})) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(chemin, ec))) return std::nullopt;
  decltype(lire(std::string_view{})) valeur;
  if (auto texte = lire_tout(chemin)) valeur = lire(*texte);
  if (!valeur) mettre_de_cote(app, chemin);
  return valeur;
}

// The French text shown when a disk write fails (logged first).
std::string message_disque(Appli& app, std::error_code erreur);

// The bundle root: the executable's third parent, when its extension is "app".
std::optional<fs::path> racine_paquet();

// Where the program runs from: registered by tests that place the
// application in a bundle; the executable's bundle otherwise.
struct Paquet {
  std::optional<fs::path> racine;
};
std::optional<fs::path> racine_paquet(Appli& app);
std::optional<fs::path> racine_paquet_de(const fs::path& executable);

// The Finder extension folder is a directory under the bundle root.
bool extension_finder();
bool extension_finder_sous(const std::optional<fs::path>& racine);

// The app-group container under the home folder; none without a home. Not created here.
std::optional<fs::path> conteneur_partage();

}  // namespace vrix::fichiers
