#pragma once

// Duplicate artist projects: in the studio's tree, a Live project folder's
// other set folders tied to site projects of their own are folded into the
// project of its main set folder, once, at each launch until it holds.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::studio {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_FRERES = "studio-freres.json";
inline constexpr std::size_t FICHIERS_PAR_DEPLACEMENT = 100;
inline constexpr int PASSES_ARBORESCENCE = 64;

inline constexpr std::string_view LIGNE_RATTACHE =
    "studio : « {} » rattaché à son projet principal ({} fichier(s) déplacés sur le site), sa fiche est à la corbeille de VRIX (restaurable)";
inline constexpr std::string_view LIGNE_PAS_RATTACHE = "studio : « {} » pas rattaché ({}) ; on réessaiera";
inline constexpr std::string_view FICHIERS_RESTANTS = "des fichiers restent dans le projet en double";

// The set folder of an outer Live project folder that carries its name
// (accents and case aside); none when the folder is no such outer folder.
// Reads the folder.
std::optional<fs::path> projets_live(const fs::path& dossier);

// `studio-freres.json`'s projects; anything but an array of texts is none.
std::vector<std::string> lire_freres(std::string_view octets);

struct Candidat {
  std::string doublon;    // the site project tied to the brother folder
  std::string frere;      // the brother folder, as the registry holds it
  std::string principal;  // the site project tied to the main folder
  auto operator<=>(const Candidat&) const = default;
};

// The registry's folders under `racine` whose outer folder's main set folder
// is tied to another project, sorted. Reads the folders.
std::vector<Candidat> candidats(const std::map<std::string, std::string>& projets, const fs::path& racine);

// Moves each duplicate's files into its main project, trashes it and
// records it; everything it does goes to the journal.
asio::awaitable<void> rattacher_freres(Appli& app);

}  // namespace vrix::studio
