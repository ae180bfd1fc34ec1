#pragma once

// The upload pass's step for one file: its project folder gets a project on
// the site (found or created), a registry link, a place in its top-level site
// folder and its sub-folders; the answer says where the file goes.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/etat.hpp"
#include "miroir/passes_aides.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// What one pass learns of the site, under one lock, so that the next file of
// a known project makes no request.
struct ArbreDuSite {
  std::optional<std::string> org_dossiers{};                // none for a "solo" organisation
  std::map<std::string, std::string> projets_par_cle{};     // project key → site project id
  std::map<std::string, std::string> dossiers_racine{};     // `nom_normalise` of a name → top-level site folder
  DossiersParChaine dossiers_fichiers{};                    // (project, sub-folder names) → site folder
  DossiersParTroisTextes fichiers_du_site{};                // (project, folder or "" at the top, name) → site file
  std::set<std::string> projets_listes{};                   // site files already read in this pass
  std::set<std::string> projets_ranges{};                   // filing already considered in this pass
};

// Where one file goes on the site.
struct Destination {
  std::string projet;
  std::optional<std::string> dossier{};  // none at the project's top
  std::optional<std::string> fichier{};  // the site file of that exact name there
  bool operator==(const Destination&) const = default;
};

inline constexpr std::string_view DOSSIER_SANS_ID = "création de dossier sans id";
inline constexpr std::string_view RANGE_AILLEURS = "{} (rangé ailleurs sur le site, laissé tel quel)";

// `site`: the organisation's live projects (id, title). `dossiers_des_projets`:
// site project id → its site folder. `homonymes`: `commun::nom_comparable` of
// a project folder name → how many places hold a folder of that name (2 or
// more make the title name its place). The caller holds the lock of `arbre`
// and of `etat` for the whole call; an error leaves what was learnt before it.
asio::awaitable<Resultat<Destination>> monter_projet(
    Appli& app, const std::string& org, const std::vector<commun::Entree>& site, const Acces& acces, ArbreDuSite& arbre,
    const std::map<std::string, std::optional<std::string>>& dossiers_des_projets,
    const std::map<std::string, std::size_t>& homonymes, Etat& etat, const FichierLocal& fichier);

}  // namespace vrix::miroir
