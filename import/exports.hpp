#pragma once

// Mixes exported from a music program: which service project is open in it,
// and whether a new file is an export of that project. Pure decisions over
// the disk, the open sessions and the recent downloads; the filing and the
// project-following code rely on them as they are.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/commun.hpp"

namespace vrix {
class Appli;
}

namespace vrix::exports {

namespace fs = std::filesystem;

// The project whose folder holds the session open in the music program.
struct ProjetOuvert {
  fs::path dossier;     // exactly as the registry or the library links record it
  std::string projet;   // the site project's identifier
  bool operator==(const ProjetOuvert&) const = default;
};

// How long an answer of `projet_ouvert` is served again: 4 whole seconds
// elapsed or fewer on the monotonic clock.
inline constexpr std::chrono::seconds FRAICHEUR_PROJET_OUVERT{5};
// A download written this long ago no longer hides a file from the exports.
inline constexpr std::chrono::seconds AGE_DESCENDU{600};

inline constexpr std::array<std::string_view, 7> EXTENSIONS_D_EXPORT = {"wav", "aif", "aiff", "flac",
                                                                        "mp3", "mp4", "mov"};
inline constexpr std::array<std::string_view, 4> DOSSIERS_D_EXPORT = {"Desktop", "Music", "Documents", "Downloads"};

// The refusals, in the order the tests are made.
inline constexpr std::string_view REFUS_CACHE = "fichier caché ou de travail";
inline constexpr std::string_view REFUS_NI_AUDIO_NI_VIDEO = "ni audio ni vidéo";
inline constexpr std::string_view REFUS_DOSSIER_ECARTE = "dossier du logiciel ou déjà dans Exports";
inline constexpr std::string_view REFUS_AUTRE_PROJET = "dans le dossier d'un autre projet";
inline constexpr std::string_view REFUS_HORS_EXPORTS = "hors des dossiers d'export";
inline constexpr std::string_view REFUS_SANS_TITRE = "son nom ne cite pas le projet ouvert";

// The same bytes, or the same components (a trailing "/" or a "." make no
// difference, letter case does).
using commun::meme_chemin;

// Live's set, else the first session another music program holds open; the
// registry project under a followed folder or the library link whose folder
// holds it, the deepest winning and of equal depth the later one (a link over
// a registry project). Cached 5 s per application. Blocks: it lists
// processes and reads the registry, the mirror states and the links.
std::optional<ProjetOuvert> projet_ouvert(Appli& app);

// Where other projects live: the followed folders, sorted without repeats,
// then the library root when it is a folder. Blocks: reads the mirror states.
std::vector<fs::path> racines_guettees(Appli& app);
// Where a program drops an export: Desktop, Music, Documents and Downloads of
// the home folder; none without a home folder.
std::vector<fs::path> dossiers_guettes();
// `nom` already in lower case: a project's "exports" or a program's side folder.
bool dossier_a_ecarter(std::string_view nom);
// The project title the last component of `chemin` gives ("" without one).
std::string titre_du_chemin(const fs::path& chemin);

// Why `chemin` is not an export of the project in `projet`; none when it is.
// Reads nothing from the disk.
std::optional<std::string_view> refus(const fs::path& chemin, const fs::path& projet,
                                      const std::vector<fs::path>& dossiers_export,
                                      const std::vector<fs::path>& racines);

// A download wrote `chemin` (letter case and accents aside) less than 600
// whole seconds ago.
bool descendu_recemment(Appli& app, const fs::path& chemin);

// A changed file that the export watcher files itself: a sound or video
// that is an export of the project open in the music program, not in an
// Exports folder yet and not brought down by a recent download. Blocks: it
// asks `projet_ouvert` and reads the mirror states.
bool a_laisser_au_guet(Appli& app, const fs::path& chemin);

}  // namespace vrix::exports
