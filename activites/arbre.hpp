#pragma once

// One activity seen on this computer and on the site: its project folders,
// each tied to its site project when one is found and listed file by file,
// then its site projects that have no folder here. And the state of one
// project for the site's page, from the same computation, kept 60 s.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "activites/etats_fichiers.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/acces.hpp"
#include "service/activites.hpp"
#include "service/dossier.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

// One project of the tree: a local folder, or a site project without one.
struct ProjetArbre {
  std::optional<std::string> id{};
  std::optional<std::string> slug{};
  std::string titre{};
  std::optional<std::string> artiste{};
  std::optional<std::string> chemin{};
  bool present = false;
  bool garde = false;
  std::uint64_t pistes_site = 0;
  std::vector<LigneFichier> fichiers{};
  std::map<std::string, std::uint64_t> comptes{};
};

struct ArbreActivite {
  Membre activite{};
  std::vector<ProjetArbre> projets{};
  bool borne = false;  // the search came back full: older projects may be missing
};

// The fields in the table's order; absent ones null.
nlohmann::ordered_json en_json(const ProjetArbre& projet);
// {"activite", "projets", "borne"}.
nlohmann::ordered_json en_json(const ArbreActivite& arbre);

// One project's state for the page, keys in ascending order; without an
// entry the fixed object that says the project is not followed here.
nlohmann::ordered_json etat_json(std::string_view projet, const ProjetArbre* entree);

// Site folder id → name and parent; a later row with the same id wins.
DossiersSite lire_dossiers_site(const rest::Lignes& lignes);

// The project's files on the site, its folders read first for their paths.
asio::awaitable<Resultat<std::vector<FichierSite>>> fichiers_du_projet(Appli& app, const dossier::AccesDossiers& acces,
                                                                      std::string projet);

// What the tree needs of the imports, which sit above this folder; app/
// installs it at start-up. Until then no content counts as already sent.
void installer_deja_envoye(Appli& app, DejaEnvoye deja_envoye);

inline constexpr std::string_view ACTIVITE_ABSENTE = "Cette activité n'est pas dans ta liste.";
inline constexpr std::string_view PROJET_ABSENT = "Ce projet n'est pas dans ta liste.";

// The tree of activity `org`; `recherche` narrows the projects, `projet`
// restricts it to that one. Sets the files' tags and merges into the registry
// the ties and recognitions it made, only when it succeeds.
asio::awaitable<Resultat<ArbreActivite>> arbre(Appli& app, std::string org, std::optional<std::string> recherche,
                                               std::optional<std::string> projet);

// Younger than this many whole seconds, a computed state is served again.
inline constexpr std::int64_t AGE_ETAT_MAX = 59;

// The state of one project for the page; one computation at a time, and a
// burst of requests for one project computes it once.
asio::awaitable<Resultat<nlohmann::ordered_json>> etat(Appli& app, std::string projet);

}  // namespace vrix::activite
