#pragma once

// The studio's full pass: artist after artist under the studio's root, the
// service asked how each is matched, its projects filed, created, tied to
// their folders and handed to the project upload, each artist reported.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activites/studio_projet.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::studio {

namespace fs = std::filesystem;

inline constexpr std::size_t IDS_PAR_LECTURE = 50;

inline constexpr std::string_view LIGNE_SESSION_EXPIREE = "session expirée ({})";
inline constexpr std::string_view LIGNE_RAPPROCHEMENT = "studio : « {} » : lecture du rapprochement impossible ({})";
inline constexpr std::string_view SANS_IDENTIFIANT = "création de dossier sans identifiant";
inline constexpr std::string_view LIGNE_CLIENT = "studio : « {} » est un client de Bruma Loft (dossier {})";
inline constexpr std::string_view LIGNE_CLIENT_PAS_CREE = "studio : « {} » : client pas créé ({})";
inline constexpr std::string_view LIGNE_SANS_DOSSIER = "studio : « {} » : pas de dossier chez le studio, rien ne monte";
inline constexpr std::string_view LIGNE_RIEN_NE_MONTE = "studio : « {} » ({}) : rien ne monte";
inline constexpr std::string_view LIGNE_RANGE =
    "studio : « {} » rangé dans le dossier de « {} » (il n'avait pas de dossier)";
inline constexpr std::string_view LIGNE_PAS_RANGE = "studio : « {} » pas rangé ({})";
inline constexpr std::string_view LIGNE_CREATION_REFUSEE = "studio : « {}/{} » : création refusée ({})";
inline constexpr std::string_view LIGNE_RANGEMENT_REFUSE = "studio : « {}/{} » : rangement dans le dossier refusé ({})";
inline constexpr std::string_view LIGNE_PARTAGE_REFUSE = "studio : « {}/{} » : partage avec le studio refusé ({})";
inline constexpr std::string_view LIGNE_FICHE = "studio : « {}/{} » : fiche non reliée ({})";
inline constexpr std::string_view LIGNE_CREE = "studio : projet « {} » créé {}, dans « {} »";
inline constexpr std::string_view CHEZ_LE_STUDIO = "chez Bruma Loft";
inline constexpr std::string_view CHEZ_L_ARTISTE = "dans l'activité de l'artiste, partagé avec Bruma Loft";
inline constexpr std::string_view LIGNE_ETAT_NON_ENVOYE = "studio : « {} » : état de montée non envoyé ({})";
inline constexpr std::string_view LIGNE_ARTISTE =
    "studio : « {} » {} ; fini ({:.2f} Go montés en tout, {} projets créés, {} erreurs)";
inline constexpr std::string_view LIGNE_ESSAI =
    "studio : essai fini sur {} : {:.2f} Go, {} fichiers, {} projets créés, {} erreurs ; la suite attend la vérification";
inline constexpr std::string_view LIGNE_FINI = "studio : passage complet fini : {:.1f} Go, {} projets créés, {} erreurs{}";
inline constexpr std::string_view SANS_RIEN_DE_NEUF = ", {} artistes sans rien de neuf";

// Set at the end of each complete pass, for the life of the process.
struct PassageCompletFait {
  bool fait = false;
};
// The (artist, state) pairs already reported as "rien ne monte".
struct EtatsSignales {
  std::vector<std::pair<std::string, std::string>> etats;
};

// Direct sub-folders (links followed) not named with a leading ".", by
// path; only the names of `seulement` when it has any; only those created
// at or after `depuis` when set (an unknown creation time counts as 0).
// Fails with the system's text when the root cannot be listed. Blocking.
Resultat<std::vector<fs::path>> dossiers_artistes(Appli& app, const fs::path& racine,
                                                  const std::vector<std::string>& seulement,
                                                  std::optional<std::uint64_t> depuis);

// The artist's project folders, by path: a folder holding a set, or the set
// folder of an outer Live project folder, is not walked into. Blocking.
std::vector<fs::path> projets_de_l_artiste(const fs::path& artiste);

// The artist's name: the folder's name as text, invalid UTF-8 replaced.
std::string nom_d_artiste(const fs::path& dossier);

// Every project folder is tied, walks cleanly, and holds only files sent or
// left aside. Blocking.
bool rien_de_neuf(const std::vector<fs::path>& projets, const registre::Registre& registre,
                  const miroir::IndexDesFaits& faits);

// Nothing, or the text that the studio task logs as its pause.
asio::awaitable<std::optional<std::string>> passage_complet(Appli& app, OutilsProjet outils = outils_reels());

}  // namespace vrix::studio
