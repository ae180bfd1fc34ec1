#pragma once

// The activities tree that the Finder extension and the domain tool read in
// the shared container: every activity, every site project with its place in
// the library, its linked folder and the site's change stamp. Rebuilt from
// the site and this computer, then the domain tool lines the Finder's
// locations up with the activities.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "plateforme/processus.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_ARBRE = "bibliotheque.json";
inline constexpr std::string_view NOM_ARBRE_ECRITURE = "bibliotheque.json.ecriture";
// Under the bundle root.
inline constexpr std::string_view OUTIL_DOMAINE = "Contents/MacOS/vrix-fichiers-domaine";
inline constexpr std::string_view ARGUMENT_ACTIVITES = "--activites";
// Project ids per request for the site's change stamps.
inline constexpr std::size_t LOT_MESURES = 2000;

// The domain tool's last report that went to the journal: the same report is
// not logged again.
struct DernierTexteOutil {
  std::string texte;
};

// Site project id → local folder. The links file's entries (`liens`) stay;
// a registered folder (`registre`: folder → project) fills a project that has
// none yet, unless it is set aside or no longer a folder here. Among
// registered folders, the one holding Live's current set wins, then one
// inside the library root, then one with something in it, then the path's
// bytes. Blocking: folders are looked at on disk.
std::map<std::string, std::string> carte_des_liens(std::map<std::string, std::string> liens,
                                                   const std::map<std::string, std::string>& registre,
                                                   const std::optional<fs::path>& set_de_live,
                                                   const std::optional<fs::path>& racine_bib);

// "exit status: 1", or "signal: 9" for a tool that a signal ended.
std::string texte_de_fin(const plateforme::Sortie& sortie);

// Runs the domain tool with "--activites" on the blocking pool; its output
// stream alone is collected. An error when it cannot start.
asio::awaitable<Resultat<plateforme::Sortie>> lancer_outil_domaine(Appli& app, fs::path outil);

// One whole run: the library follow-up first, then `bibliotheque.json`, then
// the domain tool. Nothing happens without a bundle root or a container; every
// outcome goes to the journal. Runs never overlap: a second waits for the first.
asio::awaitable<void> ecrire_arbre(Appli& app);

}  // namespace vrix::bibliotheque
