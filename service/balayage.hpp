#pragma once

// The guesswork on the local disk behind imports and the activity tree: which
// folders are music projects, whose artist, which files are sounds and which
// parts are music-program sessions. Blocking; no state, no lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrix::importation {

namespace fs = std::filesystem;

// Folders at this depth below where a search or a listing starts are read;
// deeper ones never are, which also ends a walk round a looping link.
inline constexpr unsigned PROFONDEUR_LUE = 6;

// A folder that belongs to a music-program session, with the total size of its files.
struct Session {
  fs::path chemin;
  std::uint64_t taille = 0;
  bool operator==(const Session&) const = default;
};

// One folder's entries, each list sorted by path bytes.
struct Entrees {
  std::vector<fs::path> sons;
  std::vector<fs::path> sous_dossiers;
  std::vector<Session> sessions;
};

// A project folder found, with the artist the folders above it name.
struct DossierProjet {
  fs::path chemin;
  std::optional<std::string> artiste;
  bool operator==(const DossierProjet&) const = default;
};

// A sound of a project, with its folder relative to the project ("/"-separated;
// none directly in the project folder).
struct FichierListe {
  fs::path chemin;
  std::optional<std::string> sous_dossier;
  bool operator==(const FichierListe&) const = default;
};

// A folder that cannot be read has no entries.
Entrees entrees(const fs::path& dossier);
// The regular files anywhere below, links never followed.
std::uint64_t taille_dossier(const fs::path& dossier);
// A sound in the folder or in an ordinary sub-folder no deeper than the bound.
bool contient_des_fichiers(const fs::path& dossier, unsigned profondeur);
// The project folders below the root, in the order found.
std::vector<DossierProjet> scanner(const fs::path& racine);
// Appends the sounds and sessions of `dossier` and of its sub-folders,
// depth-first; called with the project folder twice and depth 0.
void lister_fichiers(const fs::path& projet, const fs::path& dossier, unsigned profondeur,
                     std::vector<FichierListe>& fichiers, std::vector<Session>& sessions);

// A name that says "part of a song": a usual sub-folder name, or a date.
bool nom_de_sous_projet(std::string_view nom);

}  // namespace vrix::importation
