#pragma once

// One studio project sent to the site: its files walked and judged against
// what is known to be sent, the studio's guards passed before each file, and
// the files handed to the batch uploads four at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activites/studio.hpp"
#include "base/asio.hpp"
#include "miroir/faits.hpp"
#include "miroir/place.hpp"
#include "service/acces.hpp"
#include "service/etat_montee.hpp"
#include "service/registre.hpp"
#include "service/studio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::studio {

namespace fs = std::filesystem;

inline constexpr std::uint64_t PLAFOND_MENSUEL = 666'000'000'001;
inline constexpr std::uint64_t RESERVE_DISQUE = 15'000'000'000;
inline constexpr std::uint64_t SEUIL_TROIS_JOURS = 20'000'000'000;
inline constexpr std::chrono::seconds ATTENTE_LONGUE{300};
inline constexpr std::size_t TAILLE_LOT = 4;
inline constexpr std::string_view PLACE_BASSE = "place basse";

inline constexpr std::string_view LIGNE_SONS_COPIES =
    "studio : « {} » : {} son(s) pris hors du projet copiés dans Samples/Imported, {} au nuage laissés";
inline constexpr std::string_view LIGNE_ILLISIBLE = "studio : « {} » : illisible, rien n'en monte ({})";
inline constexpr std::string_view LIGNE_VOLUME =
    "studio : le volume monté dépasserait 10 $ par mois : montée arrêtée, Alvio décide";
inline constexpr std::string_view LIGNE_RENDUS =
    "studio : place basse, {} fichier(s) de projets sans usage rendus au nuage ({} Mo)";
inline constexpr std::string_view LIGNE_PAUSE = "studio : place basse ({} Go libres), montée en pause";
inline constexpr std::string_view LIGNE_DOSSIER_REFUSE = "studio : « {} » pas monté, dossier « {} » refusé ({})";

// ---- The project's files ------------------------------------------------------------

// A root to walk and the folder its files' places inside the project start from.
struct Racine {
  fs::path base;
  fs::path racine;
  bool operator==(const Racine&) const = default;
};

// The project itself, then, for the inner copy of an outer Live project
// folder, the outer folder's other visible entries. Reads the folders.
std::vector<Racine> racines_du_projet(const fs::path& projet);

struct FichierTrouve {
  fs::path base;
  fs::path chemin;
  std::size_t profondeur = 0;  // below its root
  bool operator==(const FichierTrouve&) const = default;
};

struct Parcours {
  std::vector<FichierTrouve> fichiers;
  std::vector<std::string> erreurs;
};

// Regular files under each root, symbolic links never followed; an error is
// kept and the walk goes on. Inner session files come last. Blocking.
Parcours parcourir_projet(const std::vector<Racine>& racines);

// A session file in a sub-folder of its base.
bool session_interne(const FichierTrouve& f);

// ---- A file against what is known ----------------------------------------------------

struct EtatFichier {
  enum class Genre {
    a_part,      // ignored name, unreadable metadata or empty
    deja_monte,  // the ledger or the registry holds it with this size and time
    a_monter,
  };
  Genre genre = Genre::a_part;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;  // whole seconds since 1970, 0 when not expressible
  bool operator==(const EtatFichier&) const = default;
};

// From the file's metadata alone: the file is never opened.
EtatFichier etat_fichier(const fs::path& chemin, const registre::Registre& registre,
                         const miroir::IndexDesFaits& faits);

// ---- One project --------------------------------------------------------------------

// What the pass keeps for one artist across its projects.
struct Artiste {
  std::string nom;
  std::uint64_t projets = 0;       // handed over
  bool import_auto_coupe = false;  // a project was left out for its setting
  std::vector<etat_montee::Ligne> lignes;
};

struct IssueProjet {
  enum class Genre {
    suivant,  // go on with the next project
    arret,    // the whole pass ends, nothing to report
    erreur,   // the whole pass ends with `texte`
  };
  Genre genre = Genre::suivant;
  std::string texte{};
  bool operator==(const IssueProjet&) const = default;
};

// What the project's upload calls on; tests may watch or replace a step.
struct OutilsProjet {
  std::function<asio::awaitable<void>(std::string, Appli&, std::vector<FichierAMonter>&, Config&, miroir::Acces&,
                                      etat_montee::Ligne&)>
      monter = monter_lot;
  std::function<asio::awaitable<std::uint64_t>(Appli&, const miroir::Acces&)> rendre;
  std::function<asio::awaitable<miroir::PlaceLiberee>(Appli&, std::uint64_t)> liberer;
  std::function<Parcours(const fs::path&)> parcourir;  // blocking
};
OutilsProjet outils_reels();

// Sends the project folder's new files to the site project `projet`.
// `acces` is replaced when renewed; `config` changes in place.
asio::awaitable<IssueProjet> traiter_projet(Appli& app, fs::path dossier, std::string projet, Artiste& artiste,
                                            miroir::Acces& acces, Config& config, const Connus& connus,
                                            OutilsProjet outils = outils_reels());

}  // namespace vrix::studio
