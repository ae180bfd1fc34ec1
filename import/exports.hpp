#pragma once

// Mixes exported from a music program: which service project is open in it,
// whether a new file is an export of that project, and the filing of such a
// file into the project, sent to the site and announced with a banner whose
// actions undo the filing or open the publication page.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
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
// The followed folders alone, sorted without repeats. Blocks likewise.
std::vector<fs::path> racines_suivies(Appli& app);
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

// ---- Filing ------------------------------------------------------------------

inline constexpr std::string_view EVENEMENT_EXPORT = "vrix-bureau-export";
// A file is complete once its size held for this many examinations after the first.
inline constexpr int EXAMENS_INCHANGES = 3;
inline constexpr int EXAMENS_MAX = 1800;
inline constexpr std::chrono::seconds PAUSE_EXAMEN{1};
// A path an undo moved back stays out of the watch this long.
inline constexpr std::chrono::seconds GARDE_RETOUR{10};

// EXPORTS_EN_COURS: the paths being filed (old and new place) or just moved
// back; a filing that finds its path here does nothing.
struct ExportsEnCours {
  std::vector<fs::path> chemins;
};

// One filed export, which the banner's actions can undo or publish.
struct ExportAnnulable {
  fs::path origine;      // where the file appeared
  fs::path destination;  // where it was filed; `origine` when already in place
  std::string projet;
  std::optional<std::string> fichier;  // the site file, when the registry holds it as sent
  bool operator==(const ExportAnnulable&) const = default;
};
// EXPORTS_ANNULABLES: key, a lower-case v4 UUID per filed export. An entry
// leaves only through an undo; it lives as long as the process.
struct ExportsAnnulables {
  std::map<std::string, ExportAnnulable> exports;
};

// `chemin` is in EXPORTS_EN_COURS (`meme_chemin`).
bool en_cours(Appli& app, const fs::path& chemin);
// Every entry equal to `chemin` leaves EXPORTS_EN_COURS.
void retirer_en_cours(Appli& app, const fs::path& chemin);
// After GARDE_RETOUR on the application's clock, `chemin` leaves EXPORTS_EN_COURS.
asio::awaitable<void> oublier_retour(Appli& app, fs::path chemin);

// `chemin` when nothing is there (a link is not followed: a broken one takes
// the name), else the first free "S (2)E", "S (3)E" … beside it. Blocks.
fs::path nom_libre(const fs::path& chemin);
// Where `chemin` is filed in the project folder `projet`: in place when it
// already lies inside, else the first free name there. Blocks.
fs::path destination(const fs::path& projet, const fs::path& chemin);

// Files the new export `chemin` into the open project once it is complete,
// sends it, tells the page and posts the banner. Ends silently when the
// file goes away, never settles or is no export any more.
asio::awaitable<void> ranger(Appli& app, fs::path chemin);
// The banner's "Annuler": the file goes back where it appeared (or beside
// it), the registry forgets it and the site's copy goes to the trash.
asio::awaitable<void> annuler(Appli& app, std::string cle);
// The banner's "Publier": the main window opens the site's publication page
// for the sent file. The entry stays, so publishing can be repeated.
void publier(Appli& app, const std::string& cle);

// The banner's "Annuler" starts `annuler` as a task, its "Publier" calls
// `publier`: fills the two slots, once, at start-up.
void installer_actions(Appli& app);

// How the main window shows a place of the site; `app/` installs it at
// start-up. Without it, "Publier" only logs.
using OuvrirSurSite = std::function<void(Appli&, const std::string& adresse)>;
void installer_ouverture(Appli& app, OuvrirSurSite ouvrir);

// The publication page's address for that file of that project, both
// identifiers percent-encoded: they come from files any local program can edit.
std::string adresse_publication(std::string_view site, std::string_view fichier, std::string_view projet);

// ---- The watch -----------------------------------------------------------------

// A changed path that a follow thread or the Mac watch must leave alone: a
// path being filed or just moved back, or a fresh export of the project open
// in the music program that the exports thread will file itself. Blocks.
bool a_laisser_au_guet(Appli& app, const fs::path& chemin);

struct OptionsGuet {
  // Runs each wait for events; false when the application stops, which ends
  // the thread. Waits stand outside the thread's round this way.
  std::function<bool(const std::function<void()>&)> hors_tour{};
};
// How long one wait for events lasts, so a stop is seen within it.
inline constexpr std::chrono::seconds ATTENTE_GUET{1};

// The exports thread: watches the followed folders and the library root
// with their sub-folders and the export folders without, and starts a filing
// for each new file that is an export of the open project. Returns when the
// notifier cannot be made, its channel closes, or `hors_tour` says to stop.
void guetter(Appli& app, OptionsGuet options = {});

}  // namespace vrix::exports
