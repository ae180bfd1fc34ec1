#pragma once

// The deposit files the Finder extension writes into the app-group
// container: reading them, telling a plain folder from a music project,
// placing a deposit tree without ever overwriting, and the record of what was
// handed over ("remis.json").
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/acces.hpp"

namespace vrix {
class Appli;
}

namespace vrix::depose {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_REMIS = "remis.json";
inline constexpr std::string_view PREFIXE_ID = "n:";
// A handed-over entry is kept this long after its placing.
inline constexpr std::uint64_t GARDE_REMIS = 604'800;

inline constexpr std::string_view EXISTE_DEJA = "« {} » existe déjà";
inline constexpr std::string_view ECHEC_SUR = "« {} » : {}";
inline constexpr std::string_view NOM_MARQUE = "{} (dépôt {}).{}";
inline constexpr std::string_view NOM_MARQUE_SANS_EXTENSION = "{} (dépôt {})";
inline constexpr std::string_view LIGNE_SONS =
    "dépôt du Finder : « {} » : {} son(s) pris hors du projet copiés dans Samples/Imported{}";
inline constexpr std::string_view SUITE_NUAGE = ", {} au nuage d'iCloud laissés (pas téléchargés)";

// A description file, as the extension writes it.
struct Pose {
  std::string parent;
  std::string nom;
  bool dossier = false;
  bool operator==(const Pose&) const = default;
};

// A deposit as read: `id` is "n:" followed by its UUID.
struct PoseLue {
  std::string id;
  std::string parent;
  std::string nom;
  bool dossier = false;
  bool operator==(const PoseLue&) const = default;
};

// Deposit id → the deposits dropped into it, in the order the pass gives.
using Enfants = std::map<std::string, std::vector<PoseLue>>;

struct Remis {
  std::string chemin;
  std::optional<std::string> projet;
  std::uint64_t quand = 0;
  bool operator==(const Remis&) const = default;
};
// Deposit id → where it was handed over.
using MapRemis = std::map<std::string, Remis>;

struct PosesLues {
  std::map<std::string, PoseLue> poses;
  std::map<std::string, std::chrono::system_clock::time_point> dates;  // of each description file
};

// The three keys with their types, others ignored; none for anything else,
// a repeated key included.
std::optional<Pose> analyser_pose(std::string_view texte);

// Never fails: what cannot be read is left out. Only "<UUID>.json" names
// are descriptions. Blocking.
PosesLues lire_poses(Appli& app, const fs::path& depot);

// True for a folder of files or of several projects; false for a folder that
// is itself one music project, and for any file deposit.
bool dossier_ordinaire(const PoseLue& pose, const Enfants& enfants);

// Places the deposit at `destination` and its children below it, records
// them in `remis` and deletes their descriptions. Blocking.
Resultat<void> poser(Appli& app, const fs::path& depot, const PoseLue& pose, const fs::path& destination,
                     const Enfants& enfants, MapRemis& remis);

// The same into a project folder already on this computer: identical content
// goes to the Trash, a taken name keeps the file under a marked name. The
// number of files placed. Blocking.
Resultat<std::uint64_t> poser_dans_projet(Appli& app, const fs::path& depot, const PoseLue& pose,
                                          const fs::path& destination, const Enfants& enfants, MapRemis& remis,
                                          std::string_view horodatage);

std::string nom_de_depot(std::string_view nom, std::string_view horodatage);

// Another file of the destination's folder already holds this content.
bool meme_contenu_a_cote(Appli& app, const fs::path& contenu, std::string_view empreinte,
                         const fs::path& destination);

// The compact bytes of "remis.json".
std::string texte_remis(const MapRemis& remis);
// Drops the entries placed seven days ago or more, then replaces the file
// whole; a failure is ignored. Blocking.
void ecrire_remis(Appli& app, const fs::path& depot, MapRemis& remis);

// A deposited Live project: its outside sounds copied in, then the folder
// uploaded and followed.
asio::awaitable<void> copier_sons(Appli& app, fs::path dossier, std::string projet);

// Where a file deposit's bytes wait: the deposit folder and its UUID.
fs::path contenu_de(const fs::path& depot, const PoseLue& pose);
// Its description, "<UUID>.json".
fs::path description_de(const fs::path& depot, const PoseLue& pose);

// ---- Site folders of an activity --------------------------------------------

inline constexpr std::string_view DOSSIER_SANS_IDENTIFIANT = "création de dossier sans identifiant";

// The chain of project folders from the top of the site's tree down, found by
// normalised name or created under the name given; the deepest one's id, none
// for no names (and no request). A studio's folders are its organisation's,
// anyone else's belong to no organisation. What was created stays on failure.
asio::awaitable<Resultat<std::optional<std::string>>> dossier_activite(Appli& app, miroir::Acces acces,
                                                                        std::string org,
                                                                        std::vector<std::string> noms, bool studio);

// ---- Placing one deposit ----------------------------------------------------

// One activity of the Finder location.
struct Activite {
  std::string org;
  std::string nom;
  bool studio = false;
  bool operator==(const Activite&) const = default;
};

inline constexpr std::string_view PAS_DE_DOSSIER_PERSONNEL = "pas de dossier personnel";
inline constexpr std::string_view EXISTE_SUR_CE_MAC = "« {} » existe déjà sur ce Mac : renomme-le dans le Finder.";
inline constexpr std::string_view DEJA_UN_PROJET =
    "C'est déjà un projet VRIX (« {} »). Pour le ranger dans un dossier, déplace-le sur le site.";
inline constexpr std::string_view PAS_DE_BOITE = "pas de boîte à idées";
inline constexpr std::string_view PAS_DE_GALERIE = "cette activité n'a pas de Galerie sur VRIX.";
inline constexpr std::string_view LIGNE_FUSION =
    "dépôt du Finder : « {} » entre dans le projet déjà sur ce poste ({} fichier(s) posé(s), rien d'écrasé)";
inline constexpr std::string_view LIGNE_PROJET_CREE = "dépôt du Finder : projet créé « {} » ({})";
inline constexpr std::string_view LIGNE_BOITE = "dépôt du Finder : « {} » dans la boîte à idées";
inline constexpr std::string_view LIGNE_VISUELS = "dépôt du Finder : « {} » dans les Visuels ({})";
inline constexpr std::string_view EN_COURS = "En cours";
inline constexpr std::string_view SORTIS = "Sortis";
inline constexpr std::string_view VISUELS = "Visuels";
inline constexpr std::string_view GALERIE = "Galerie";

// The site folders matching a place: a leading "En cours" or "Sortis" is
// dropped (after the client for a studio); exact comparisons.
std::vector<std::string> dossiers_du_site(const std::vector<std::string>& place, bool studio);

// The Live sets of the deposit and of everything below it, depth first:
// (content file, size) of each whose content is there.
std::vector<std::pair<fs::path, std::uint64_t>> sets_du_depot(const fs::path& depot, const PoseLue& pose,
                                                              const Enfants& enfants);

// A music project: a new site project filed like its place, its folder in the
// library; or merged into the linked folder already there. A placing that
// made its project before failing resumes at the move of its content.
asio::awaitable<Resultat<void>> placer_projet(Appli& app, PoseLue pose, std::vector<std::string> place,
                                              Activite activite, fs::path depot, const Enfants& enfants,
                                              MapRemis& remis);
// A sound: into the activity's idea box, then to the Trash.
asio::awaitable<Resultat<void>> placer_son(Appli& app, PoseLue pose, Activite activite, fs::path depot,
                                           MapRemis& remis);
// Any other file: into the gallery's "Galerie" folder on the site and the
// activity's "Visuels" folder here, under the sub-path the pass expanded.
asio::awaitable<Resultat<void>> placer_visuel(Appli& app, PoseLue pose, std::vector<std::string> sous_chemin,
                                              Activite activite, fs::path depot, MapRemis& remis);

// ---- The deposit pass -------------------------------------------------------

// The parent of an item dropped at the top of an activity's location.
inline constexpr std::string_view RACINE_LIEU = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view PREFIXE_RUBRIQUE = "r:";
inline constexpr char32_t SEPARATEUR_RUBRIQUES = U'\u001f';
// A deposit and every one below it wait until their descriptions are this old.
inline constexpr std::chrono::seconds ATTENTE_DEPOT{120};
// The names Finder gives a new folder.
inline constexpr std::array<std::string_view, 5> NOMS_PAR_DEFAUT = {
    "nouveau dossier", "untitled folder", "new folder", "dossier sans titre", "sans titre"};

inline constexpr std::string_view LIGNE_CLIENT = "dépôt du Finder : « {} » est un client de {} (son dossier est sur le site)";
inline constexpr std::string_view LIGNE_CLIENT_RATE =
    "dépôt du Finder : client « {} » pas créé ({}), nouvel essai dans une minute";
inline constexpr std::string_view LIGNE_NON_MONTE = "dépôt du Finder : « {} » reste sur ce Mac, pas monté ({})";
inline constexpr std::string_view TITRE_NON_MONTE = "« {} » n'est pas monté";
inline constexpr std::string_view CORPS_NON_MONTE = "{} Il reste sur ce Mac, dans le Finder.";

// The activities of the container's library file; empty when the file is
// missing, unreadable or malformed, or one of them lacks a member. Blocking.
std::vector<Activite> lire_activites(const fs::path& bibliotheque);
// "remis.json" of a deposit folder; empty when missing or malformed. Blocking.
MapRemis lire_remis(const fs::path& depot);

// The sections a parent designates: empty at the top of the location, none
// inside another deposit or for anything unknown.
std::optional<std::vector<std::string>> lieu_du_parent(std::string_view parent);

// A name Finder gave a new folder, perhaps followed by a number.
bool nom_par_defaut(std::string_view nom);

// Where the activity's Finder location lies; none without a home.
std::optional<fs::path> dossier_du_lieu(const Activite& activite);

// Logs and shows a deposit's failure, once per text while the application runs.
void signaler_non_monte(Appli& app, const PoseLue& pose, std::string_view erreur);

// Takes over the settled deposits of every activity; true when some
// activity's record of handed-over deposits changed. Never fails.
asio::awaitable<bool> traiter_depots(Appli& app);

}  // namespace vrix::depose
