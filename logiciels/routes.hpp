#pragma once

// The bridge routes through which the site's page makes something appear on
// this computer (a project's folder, a file, a project in its music program,
// a video in the browser, the programs installed) and drives Live.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "logiciels/lien_live.hpp"
#include "miroir/descente.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::logiciels {

void installer_routes(Appli& app);

}  // namespace vrix::logiciels

namespace vrix::pont {

namespace fs = std::filesystem;

inline constexpr std::string_view TEXTE_MAC_SANS_FICHIER = "Le Mac n'a pas pu l'ouvrir.";

// The project's folders made, then shown by the system's opener. A failure
// gives the status and the text to answer (409 for the folders, 500 when the
// opener fails, its reason in the journal).
asio::awaitable<std::optional<std::pair<int, std::string>>> montrer_dossier(Appli& app, std::string projet);

// Blocking. Hands the file to its default application; a program is refused,
// and the opener's own reason goes to the journal.
Resultat<void> ouvrir_fichier(Appli& app, const fs::path& chemin);

// Blocking. Among the registry's files of the site file `fichier` inside
// `dossier`, the first in path order that is a music program's session and
// exists on disk.
std::optional<fs::path> copie_en_etoile(const std::map<std::string, registre::Fiche>& fichiers,
                                        std::string_view fichier, const fs::path& dossier);

// Whether a folder or a file of the site's tree is a music program's session.
bool arbre_a_une_session(const std::vector<descente::FichierSite>& arbre);

// The rows of a set as the site gives them; a row without a text `id` or
// `morceauId` is skipped. A row's version file id stands in `empreinte_live`.
std::vector<ableton::LigneDuSet> lignes_du_set(const nlohmann::json& lignes);

}  // namespace vrix::pont
