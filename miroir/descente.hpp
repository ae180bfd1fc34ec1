#pragma once

// Bringing the site down: the tree of one site project, the names its files
// take on disk and the plan of what the download pass writes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/acces.hpp"
#include "service/dossier.hpp"
#include "service/registre.hpp"
#include "service/telechargement.hpp"

namespace vrix {
class Appli;
}

namespace vrix::importation {
class EmpreintesEnFlux;
}

namespace vrix::descente {

namespace fs = std::filesystem;

// One live file of a site project.
struct FichierSite {
  std::string id{};
  std::string projet{};
  std::vector<std::string> dossiers{};  // the folders that hold it, outermost first
  std::string nom{};                    // the name to write on disk
  std::string empreinte{};              // SHA-256 of the current version, or empty
  std::uint64_t taille = 0;
  std::uint64_t version = 1;
  bool operator==(const FichierSite&) const = default;
};

// A chain longer than this is a loop in the site's data.
inline constexpr std::size_t CHAINE_MAX = 65;

// Every live file of `projet`, in the order of the file rows; `fichiers`
// restricts the read to those site file ids (an empty list gives no file).
asio::awaitable<Resultat<std::vector<FichierSite>>> lire_projet_du_site(
    Appli& app, const dossier::AccesDossiers& acces, std::string projet,
    std::optional<std::vector<std::string>> fichiers);
// The same with a filter pair already made, added to the two reads of `files`.
asio::awaitable<Resultat<std::vector<FichierSite>>> lire_projet_du_site_pages(
    Appli& app, const dossier::AccesDossiers& acces, std::string projet,
    std::optional<std::pair<std::string, std::string>> filtre);

// One site project as the download pass sees it.
struct ProjetDescente {
  std::string id{};
  std::string titre{};
  std::optional<std::string> dossier{};  // the name of its site folder
  bool operator==(const ProjetDescente&) const = default;
};

struct FichierAEcrire {
  std::string fichier{};
  fs::path chemin{};
  std::uint64_t taille = 0;
  // The record the plan relied on to replace the file: an edit made since
  // differs from it.
  std::optional<registre::Fiche> fiche{};
  bool operator==(const FichierAEcrire&) const = default;
};

struct NouveauDossier {
  fs::path chemin{};
  std::string projet{};
  bool operator==(const NouveauDossier&) const = default;
};

struct PlanDescente {
  std::vector<fs::path> dossiers{};           // project folders still to create
  std::vector<FichierAEcrire> manquants{};    // no local copy at their place
  std::vector<NouveauDossier> nouveaux{};     // projects that get a new folder
  std::vector<FichierAEcrire> a_remplacer{};  // older and untouched: written in place
  std::vector<FichierAEcrire> en_conflit{};   // older but changed here: written beside
  bool operator==(const PlanDescente&) const = default;
};

// The files refused during one pass.
struct Refus {
  std::vector<std::string> textes{};
  std::uint32_t nombre = 0;
};

// A file's length and modification time in whole seconds since 1970.
struct TailleEtDate {
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
  bool operator==(const TailleEtDate&) const = default;
};

// What the plan reads of this Mac besides the registry's folders.
struct ContextePlan {
  // Site file ids that already have a local copy somewhere.
  std::unordered_set<std::string> presents{};
  std::function<std::optional<registre::Fiche>(const fs::path&)> fiche_de{};
  std::function<std::optional<TailleEtDate>(const fs::path&)> etat_de{};
  std::string horodatage{};
};

// Where each project lives under `racine` and which of its files are written,
// replaced or put beside a local edit. Reads the disk only through the
// accessors and `commun::dossier_vide`.
PlanDescente planifier(const fs::path& racine, const std::vector<ProjetDescente>& projets,
                       const std::vector<FichierSite>& fichiers,
                       const std::map<std::string, std::string>& projets_du_registre,
                       const std::function<bool(const fs::path&)>& existe, const ContextePlan& contexte);

inline constexpr std::string_view SUR_VRIX = "Sur VRIX";

// "AAAA-MM-JJ HHhMM", local time by the application's clock.
std::string horodatage(Appli& app);

// Where the site's version of a locally changed file goes: a session file
// into "Backup" beside it, any other file beside it.
fs::path nom_de_copie(const fs::path& chemin, std::string_view horodatage);

// The local name of a site name: never a separator, a NUL or a name that
// leaves its folder.
std::string nom_local(std::string_view nom);
inline constexpr std::string_view SANS_NOM = "sans nom";

struct EtatSurDisque {
  std::uint64_t taille = 0;
  std::optional<std::chrono::system_clock::time_point> modifie{};  // to the nanosecond
  bool operator==(const EtatSurDisque&) const = default;
};
// Taken before and after a write: equal states mean the file did not change.
Resultat<EtatSurDisque> etat_sur_disque(const fs::path& chemin);

// Site folder id → name.
using NomsDeDossiers = std::unordered_map<std::string, std::string>;
std::optional<ProjetDescente> projet_de_ligne(const nlohmann::json& ligne, const NomsDeDossiers& dossiers);
std::vector<ProjetDescente> projets_du_site(const rest::Lignes& lignes, const NomsDeDossiers& dossiers);

// Every row of one table, page after page.
asio::awaitable<Resultat<rest::Lignes>> lire_table(Appli& app, const dossier::AccesDossiers& acces, std::string table,
                                                   rest::Parametres parametres);

// Counts one refused file; from the third on, the reason the pass stops on.
std::optional<std::string> noter_refus(Refus& refus, std::string_view nom, std::string_view raison);
inline constexpr std::uint32_t REFUS_MAX = 3;

}  // namespace vrix::descente

namespace vrix::descente {

inline constexpr std::string_view LIBELLE = "La descente reprendra";
inline constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VRIX.";
inline constexpr std::string_view SUFFIXE_NOUVEAU = ".vrixnouveau";
// Files coming down at once: the transfers overlap the site's round trips.
inline constexpr unsigned DESCENTES_SIMULTANEES = 16;
// Read addresses asked for ahead of their downloads, in the plan's order: one
// round trip to the site per file would otherwise set the pace.
inline constexpr std::size_t ADRESSES_EN_AVANCE = 8;
// Files named together once their bodies are all forced to disk by one
// flush, their folders forced once for all of them; and at most this many
// more waiting to be, down or coming down.
inline constexpr std::size_t LOT = 64;
inline constexpr std::size_t EN_ROUTE_MAX = LOT + 32;

// What the registry needs of a file just named, read while it was named.
struct SurPlace {
  std::uint64_t modifie = 0;
  std::optional<std::string> empreinte;
};

// A body whole in its partial file, its resume guard dropped, and its name;
// what saw its bytes come down, when something did.
struct CorpsANommer {
  const activite::Recu* recu = nullptr;
  fs::path vers{};
  activite::Nommage nommage = activite::Nommage::sans_remplacer;
  importation::EmpreintesEnFlux* lue = nullptr;
};
struct CorpsNomme {
  // Its flush, its naming (`file_exists`: the name was taken, the partial
  // file stays) or its folder's flush failed.
  std::error_code erreur{};
  // Its time and fingerprint once named; none when they could not be read.
  std::optional<SurPlace> sur_place{};
};
// The bodies forced to disk together (one flush of each file system they lie
// on), then each named, then each of their folders forced once: what the
// caller records after this is on disk under its name. Blocking.
std::vector<CorpsNomme> nommer_ensemble(Appli& app, const std::vector<CorpsANommer>& corps);

// Room the pass leaves on the disk besides the file it brings down.
inline constexpr std::uint64_t PLANCHER = 15'000'000'000;
inline constexpr std::int64_t MARGE_SESSION = 30;

// What one pass did: folders of its plan, files written and their bytes.
struct BilanPasse {
  std::uint64_t dossiers = 0;
  std::uint64_t fichiers = 0;
  std::uint64_t octets = 0;
  bool operator==(const BilanPasse&) const = default;
};

// Brings the organisation's site projects (only `projets` when given) down
// into `racine`; the message says why it stopped, and the mirror pauses on it.
asio::awaitable<Resultat<BilanPasse>> passe(Appli& app, std::string org, fs::path racine,
                                            std::optional<std::vector<std::string>> projets);

// The file a side copy stands for: `copie` is `nom_de_copie` of it with this
// date text. None when `copie` is no such name.
std::optional<fs::path> original_de_copie(const fs::path& copie, std::string_view horodatage);
// The side copies of `chemin` already on disk, whatever their date text: the
// one with the greatest date, none when there is none.
std::optional<fs::path> derniere_copie(const fs::path& chemin);

}  // namespace vrix::descente
