#pragma once

// Small selections and lookups that the montée, the catch-up, the hand-back
// to the cloud and the place pass share. None touches the network or a lock
// of the mirror; some read a file's metadata.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "miroir/faits.hpp"
#include "miroir/tables_montee.hpp"
#include "service/commun.hpp"
#include "service/etat_live.hpp"
#include "service/registre.hpp"

namespace vrix::plateforme {
class Nuage;
}

namespace vrix::miroir {

namespace fs = std::filesystem;

// ---- Montée -------------------------------------------------------------------

// One triple per file, in order: its project key, its size, and whether the
// done index holds it with this very size and time.
std::vector<ResumeDeFichier> resume_des_fichiers(std::span<const FichierLocal> fichiers, const IndexDesFaits& faits);

// Ties each progress line without a site project to one: the registered
// project of its folder when the site lists it, else the site project of its
// title ("{name} ({place})" when several local folders share the name).
// `homonymes`: `commun::nom_comparable` key → number of local project folders.
// The table stays locked for the whole call.
void relier_attentes_au_site(Partage<TableMontee>& table, const fs::path& racine,
                             const std::map<std::string, std::string>& projets,
                             const std::vector<commun::Entree>& site,
                             const std::map<std::string, std::size_t>& homonymes);

// Site project id → its site folder id, from rows of `projects`: rows without
// a string `id` are skipped, a `folder_id` that is not a string gives none,
// and a later row of the same id wins.
std::map<std::string, std::optional<std::string>> dossier_site_par_projet(const nlohmann::json& lignes);
// (id, title) when both are strings.
std::optional<commun::Entree> projet_id_titre(const nlohmann::json& ligne);

// Site folder ids kept by the per-project step. Keys are equal only when
// every part is equal byte for byte (a list also by its length).
using CleATroisTextes = std::tuple<std::string, std::string, std::string>;
using CleAChaine = std::pair<std::string, std::vector<std::string>>;
using DossiersParTroisTextes = std::map<CleATroisTextes, std::string>;
using DossiersParChaine = std::map<CleAChaine, std::string>;

// ---- Catch-up and hand-back ---------------------------------------------------------

// False when the done index, or else the registry's sizes (same shape, from
// the `Fiche` of each registered file), holds the path with this size and
// time; true when the file is in neither or has changed.
bool reste_a_monter(const IndexDesFaits& faits, const IndexDesFaits& registre, std::string_view chemin,
                    std::uint64_t taille, std::uint64_t modifie);

// Why a file of a linked project is still not on the site after a catch-up:
// (path text, reason). None when the file is gone, or when the done index or
// else its registry record holds its current length and time.
std::optional<std::pair<std::string, std::string>> raison_du_manque(plateforme::Nuage& nuage,
                                                                    const IndexDesFaits& faits,
                                                                    const std::map<std::string, registre::Fiche>& fichiers,
                                                                    const fs::path& chemin);
inline constexpr std::string_view RAISON_DANS_LE_NUAGE = "toujours dans iCloud, nouvel essai au prochain rattrapage";
inline constexpr std::string_view RAISON_PAS_MONTE = "pas monté, voir le journal ; nouvel essai au prochain rattrapage";

// Whether a file brought back from the cloud may be handed back now. Never
// while Live runs with a set that cannot be told, nor for a file of the
// project whose set Live has open; then only a file whose own status reads
// and that is not already a placeholder.
bool peut_rendre(const live::EtatLive& live, const std::map<std::string, std::string>& projets,
                 const std::vector<fs::path>& racines, plateforme::Nuage& nuage, const fs::path& chemin);

// ---- Place pass -----------------------------------------------------------------

// The registered (folder, project id), in the map's order, whose folder
// begins with `racine` component by component and is an existing directory.
std::vector<std::pair<fs::path, std::string>> dossiers_enregistres_sous(const std::map<std::string, std::string>& projets,
                                                                        const fs::path& racine);

// The next path of `reste` inside `dossier` and not `dossier` itself; `reste`
// loses every path up to that one. None, `reste` emptied, at the end.
std::optional<fs::path> premier_dedans(std::span<const fs::path>& reste, const fs::path& dossier);

// The next entry of `reste` whose path text is a key of `ids`, with the text
// it maps to; entries before it are passed over and leave `reste`.
std::optional<std::tuple<fs::path, std::uint64_t, std::string>> avec_identifiant(
    std::span<const std::pair<fs::path, std::uint64_t>>& reste, const std::unordered_map<std::string, std::string>& ids);

}  // namespace vrix::miroir
