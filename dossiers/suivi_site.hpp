#pragma once

// What the site did to an organisation's projects, folders and files, read
// from its project journal after a cursor and replayed on the followed
// folder: renames and moves that never overwrite, deletions put aside into
// "_Corbeille VRIX" (nothing deleted), folders created, and the download pass
// or the arrangement proposal asked for.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::suivi_site {

namespace fs = std::filesystem;

inline constexpr std::string_view LIBELLE = "Le suivi du site";
inline constexpr std::string_view CORBEILLE = "_Corbeille VRIX";
inline constexpr std::size_t LIGNES_MAX = 500;
inline constexpr std::size_t IDS_PAR_LECTURE = 100;
// Deeper site folder chains, or cyclic ones, are refused.
inline constexpr std::size_t PROFONDEUR_MAX = 64;

// One row of the project journal.
struct Evenement {
  std::uint64_t id = 0;
  std::optional<std::string> project_id{};
  std::string objet{};
  std::string objet_id{};  // empty when the row has none or it is not text
  std::string action{};
  nlohmann::json avant{};  // null when the row has none
  nlohmann::json apres{};
  bool operator==(const Evenement&) const = default;
};

// None for a row whose `id` is not an unsigned integer or whose `objet` or
// `action` is not text.
std::optional<Evenement> evenement_de_ligne(const nlohmann::json& ligne);
// Some row may move things here: a project row, a file moved, a folder deleted.
bool concerne_le_mac(const std::vector<Evenement>& evenements);

// ---- The gesture of one row --------------------------------------------------
struct Deplacer {
  fs::path de;
  fs::path vers;
  bool operator==(const Deplacer&) const = default;
};
struct Ecarter {
  fs::path chemin;
  bool operator==(const Ecarter&) const = default;
};
struct CreerDossier {
  fs::path chemin;
  bool operator==(const CreerDossier&) const = default;
};
struct Descendre {
  std::string projet;
  bool operator==(const Descendre&) const = default;
};
struct Ranger {
  bool operator==(const Ranger&) const = default;
};
struct Rien {
  std::string raison;
  bool operator==(const Rien&) const = default;
};
using GesteDuSite = std::variant<Deplacer, Ecarter, CreerDossier, Descendre, Ranger, Rien>;

inline constexpr std::string_view DEJA_ABSENT = "déjà absent du Mac";
inline constexpr std::string_view PROJET_SANS_DOSSIER = "projet sans dossier";
inline constexpr std::string_view DOUBLON = "doublon du site : le fichier du Mac appartient à un autre";
inline constexpr std::string_view FICHIER_ABSENT = "fichier absent du Mac";
inline constexpr std::string_view NOM_PRIS = "déjà à ce nom, ou le nom est pris";
inline constexpr std::string_view DEJA_A_CE_NOM = "déjà à ce nom";
inline constexpr std::string_view DOSSIER_INCONNU = "dossier inconnu";
inline constexpr std::string_view DEJA_EN_PLACE = "déjà en place";
inline constexpr std::string_view SANS_PROJET = "sans projet";
inline constexpr std::string_view DEJA_LA = "déjà là";
inline constexpr std::string_view ANCIEN_INCONNU = "ancien emplacement inconnu";
inline constexpr std::string_view EMPLACEMENT_INCONNU = "emplacement inconnu";
inline constexpr std::string_view TITRE_SANS_PROJECT = "titre sans « Project » : le dossier garde son nom";
inline constexpr std::string_view SANS_EFFET = "sans effet sur le Mac";
inline constexpr std::string_view SON_D_UN_SET = "son utilisé par un set";
inline constexpr std::string_view PROJET_ADOPTE = "projet adopté : le fichier garde sa place";
inline constexpr std::string_view FICHIERS_VIVANTS = "ses fichiers vivent encore sur le site";

// Site file id → local path, and site project id → local folder.
using Chemins = std::map<std::string, fs::path>;

// What the translation reads besides the row.
struct ContexteTraduction {
  const Chemins& fichiers;
  const Chemins& projets;
  // Where a site folder of the project lies inside its local folder; with no
  // folder id, the project folder itself (the empty path).
  std::function<std::optional<fs::path>(const std::string& projet, const std::optional<std::string>& dossier)>
      dossier_du_site;
  std::function<bool(const fs::path&)> existe;
  // The site file that the done ledger records at that path.
  std::function<std::optional<std::string>(const fs::path&)> fichier_du_fait;
};

// Pure apart from `existe`; never fails: what is missing gives a `Rien`.
GesteDuSite traduire_evenement(const Evenement& evenement, const ContexteTraduction& contexte);

// The target is taken by another item; a rename within one folder between
// names that differ only by letter case finds the item itself there.
bool nom_pris(const std::function<bool(const fs::path&)>& existe, const fs::path& de, const fs::path& vers);
// The member's text; none when it is absent or not text.
std::optional<std::string> texte_de(const nlohmann::json& objet, std::string_view cle);
// A site name as written on disk.
std::optional<std::string> nom_local_de(const std::optional<std::string>& nom);

// The site folder trees of one pass: project id → (folder id → (parent id, name)).
using ArbreDuProjet = std::map<std::string, std::pair<std::optional<std::string>, std::string>>;
using Arbres = std::map<std::string, ArbreDuProjet>;
// The `file_folders` rows of a project; rows without a text id or name are skipped.
ArbreDuProjet arbre_de_lignes(const std::vector<nlohmann::json>& lignes);
std::optional<fs::path> dossier_du_site(const Arbres& arbres, const std::string& projet,
                                        const std::optional<std::string>& dossier);

// The done ledger as the pass sees it: local path text → site file id.
using IndexDesFaits = std::map<std::string, std::string>;
std::optional<std::string> fichier_du_fait(const IndexDesFaits& index, const fs::path& racine, const fs::path& chemin);
// After a move from `de` to `vers`: the entries under `de` are added again under `vers`.
void reporter_faits(IndexDesFaits& index, const fs::path& de, const fs::path& vers);

// ---- The cursor ----------------------------------------------------------------
// `suivi-site-{org}.json` in the data folder; none when that folder is unknown.
std::optional<fs::path> chemin_etat(Appli& app, std::string_view org);
// None for anything but an object whose `curseur` is an unsigned integer.
std::optional<std::uint64_t> curseur_du_texte(std::string_view texte);
std::string texte_du_curseur(std::uint64_t curseur);

// ---- The site's reads -------------------------------------------------------------
// The newest row's id; 0 for an empty journal.
asio::awaitable<Resultat<std::uint64_t>> dernier_evenement(Appli& app, std::string org);
// The usable rows after the cursor, at most 500, in id order.
asio::awaitable<Resultat<std::vector<Evenement>>> evenements_apres(Appli& app, std::string org,
                                                                  std::uint64_t curseur);

// ---- Sets ------------------------------------------------------------------------
// Project folder → the names its sets refer to, or none when they cannot be told.
using NomsDesSets = std::map<std::string, std::optional<std::set<std::string>>>;
// Blocking: the comparable names of the files the folder's Live sets refer to,
// "Samples" folders left out; none when a folder or a set cannot be read.
std::optional<std::set<std::string>> sons_des_sets(const fs::path& dossier);
// The file the site renamed keeps its Mac name: it lies in "Samples", a set
// of its project names it, or that cannot be told.
asio::awaitable<bool> utilise_par_un_set(Appli& app, fs::path chemin, const Evenement& evenement,
                                         const Chemins& projets, NomsDesSets& cache);

// ---- The follow-up -----------------------------------------------------------------
// One pass for an organisation's followed folder: the number of changes.
asio::awaitable<Resultat<std::uint64_t>> passe(Appli& app, std::string org, fs::path racine);
// One round over the active followed folders, one after the other.
asio::awaitable<void> boucle(Appli& app);

}  // namespace vrix::suivi_site
