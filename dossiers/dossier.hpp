#pragma once

// A project's local folder tree: the project folder inside its activity's
// folder, the site's folders of the project as empty folders, and one folder
// per booked session under "Séances". The REST helpers of the same namespace
// live in service/dossier.hpp.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/projets.hpp"

namespace vrix {
class Appli;
}

namespace vrix::dossier {

namespace fs = std::filesystem;

inline constexpr std::string_view SANS_NOM = "Sans nom";
inline constexpr std::string_view SEANCES = "Séances";
inline constexpr std::size_t LONGUEUR_MAX = 200;  // Unicode scalar values
inline constexpr std::size_t CHAINE_MAX = 32;     // names in one site folder chain
inline constexpr int CANDIDAT_MAX = 999;

// One site folder of a project (a file_folders row).
struct DossierDeFichiers {
  std::string id;
  std::string projet;
  std::string nom;
  std::optional<std::string> parent;
  bool operator==(const DossierDeFichiers&) const = default;
};

// None unless "id" and "project_id" are texts; "Dossier" for a row without a name text.
std::optional<DossierDeFichiers> lire_dossier(const nlohmann::json& ligne);

// The folder name of a site title: never "/", NUL, empty, "." nor "..".
std::string nom_de_dossier(std::string_view titre);

// Project id → folder name, made distinct within each organisation whatever
// the letter case: the smaller slug (then id) keeps the plain name.
std::map<std::string, std::string> arbre(const std::vector<activite::ProjetTrouve>& projets);

// The first of `nom`, "nom (2)" … "nom (999)" whose path under `parent` is not
// the registered folder of another project (`projets`: the registry's folder
// → project id map); "nom (999)" when every one is.
std::string libelle(std::string_view nom, const fs::path& parent, const std::map<std::string, std::string>& projets,
                    std::string_view projet);

// One booked session of a project: its start as the service writes it.
struct Seance {
  std::string projet;
  std::string debut;
  bool operator==(const Seance&) const = default;
};

// A folder to make, relative to the folder that holds the project folder.
struct EntreeArbre {
  fs::path chemin;
  std::string projet;
  bool operator==(const EntreeArbre&) const = default;
};

// "AAAA-MM-JJ HHhMM" of the start at `decalage` (the computer's offset; none:
// the text's own); a text that is no date-time is cleaned as a title.
std::string nom_de_seance(std::string_view debut, std::optional<std::chrono::seconds> decalage);

// For each project: its folder, its site folders (a chain with a missing
// parent or more than 32 names gives none), then its sessions.
std::vector<EntreeArbre> arbre_des_seances(const std::vector<activite::ProjetTrouve>& projets,
                                           const std::vector<DossierDeFichiers>& dossiers,
                                           const std::vector<Seance>& seances,
                                           std::optional<std::chrono::seconds> decalage);

// Makes each relative folder under `racine` that cannot be examined, with its
// parents (0777 before the umask); gives how many it made. Existing ones are
// neither touched nor counted; the first failure ends the call.
std::expected<std::size_t, std::error_code> creer_manquants(const fs::path& racine,
                                                            const std::vector<fs::path>& relatifs);

// The project's folder with its tree made where missing, or the user's sentence.
asio::awaitable<Resultat<fs::path>> creer_dossiers(Appli& app, std::string projet);

}  // namespace vrix::dossier
