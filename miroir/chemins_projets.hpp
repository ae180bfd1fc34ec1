#pragma once

// Which local folders are projects, which files they hold, where a site
// project's folder goes and in which order the montée sends files.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "service/arbre_du_site.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

namespace fs = std::filesystem;

// A registry link (folder, project) names the project asked for and its
// folder is an existing directory (links followed).
bool nom_egal_et_present(std::string_view dossier, std::string_view projet_du_lien, std::string_view projet);

// One file of a local project folder, as the folder walk finds it.
struct FichierLocal {
  std::string chemin;  // the path's own bytes: a walk makes many, and a path object costs its parts
  std::string place;                       // folder holding the project folder, relative, "/"-joined
  std::string nom_du_projet;
  std::vector<std::string> sous_dossiers;  // between the project folder and the file
  std::string nom;
  std::string nature;  // "session", "piste", "visuel" or "autre"
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;  // whole seconds since 1970, 0 when unknown
  bool sans_donnees = false;  // a cloud placeholder without local content
  bool operator==(const FichierLocal&) const = default;
};

// Folders that music programs keep inside a project, lower-cased.
inline constexpr std::array<std::string_view, 8> DOSSIERS_ANNEXES = {
    "backup", "samples", "ableton project info", "audio files", "bounced files", "session file backups", "fades",
    "freeze files"};

// A folder key: `composants` of a path relative to the followed folder.
using Cle = std::vector<std::string>;

// The registered project folders under a followed folder, and every folder that holds one.
struct ContexteParcours {
  std::set<Cle> projets;
  std::set<Cle> ancetres;
};

std::vector<std::string> dossiers_du_projet(const rangement::ProjetDuSite& projet);
// The place of the project's folder (its own title not included); none for an id not in the tree.
std::optional<std::vector<std::string>> chemin_du_projet(const rangement::ArbreDuSite& arbre, std::string_view id);
bool est_dossier_technique(const fs::path& chemin);
std::string nom_normalise(std::string_view nom);
std::vector<std::string> composants(const fs::path& chemin);

// The files of every project folder under `racine`, and the other entries
// met outside them. Entries are examined without following links, so a
// link is never walked, and only regular files are collected.
std::pair<std::vector<FichierLocal>, std::vector<fs::path>> fichiers_des_projets(Appli& app, const fs::path& racine,
                                                                               const ContexteParcours& contexte);

// Ascending: not brought back from the cloud first, then place rank, place,
// project, sessions first. The texts are the file's own: it outlives its key.
using OrdreDeMontee = std::tuple<bool, int, std::string_view, std::string_view, bool>;
OrdreDeMontee ordre_de_montee(const std::set<std::string>& rapatries, const FichierLocal& fichier);

// Among the registered folders holding the path (the folder itself
// included), the deepest: (folder, project id).
std::optional<std::pair<fs::path, std::string>> projet_contenant(const std::map<std::string, std::string>& projets,
                                                                 const fs::path& chemin);
bool est_sous(const fs::path& chemin, const fs::path& dossier);
ContexteParcours projets_sous_racine(Appli& app, const fs::path& racine);

}  // namespace vrix::miroir
