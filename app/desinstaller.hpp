#pragma once

// The uninstall: after a confirmation, everything the application and its
// former names leave in the user's folders goes to the Trash, the bundle too,
// and the application quits. The user's music folders are never touched.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "app/demarrer.hpp"
#include "noyau/appli.hpp"

namespace vrix::desinstaller {

namespace fs = std::filesystem;

inline constexpr std::string_view TITRE = "Désinstaller VRIX ?";
inline constexpr std::string_view TEXTE =
    "VRIX, ses réglages et sa session iront à la Corbeille. Tes dossiers de musique et tes projets sur VRIX ne "
    "sont pas touchés.";
inline constexpr std::string_view BOUTON_DESINSTALLER = "Désinstaller";
inline constexpr std::string_view BOUTON_ANNULER = "Annuler";
// The identifiers whose traces go, in this order: the application's, its
// former one, the program's name.
inline constexpr std::array<std::string_view, 3> IDENTIFIANTS = {IDENTIFIANT, main::ANCIEN_IDENTIFIANT, "vrix-desktop"};

// What the steps take from the system, so that tests run them over a sandbox.
struct Cadre {
  std::optional<fs::path> maison{};
  std::optional<fs::path> executable{};
};
Cadre cadre_du_systeme();

// The warning dialog, on a blocking thread: true only for its accept button.
bool confirmer(Appli& app);

// On a blocking thread: the domain tool of the bundle run with `--retirer`
// (its trimmed output, or why it did not start, or "pas d'emplacement"),
// then the shared session files deleted in the container. Answers the text.
std::string retirer_emplacement(const std::optional<fs::path>& racine_paquet, const std::optional<fs::path>& conteneur);

// The entries of the cookie files' folder, in listing order, that are
// leftovers of a cookie file of one of the identifiers.
std::vector<fs::path> cookies_webkit(const std::vector<fs::path>& listing);

// The nearest of the executable and its ancestors whose extension is "app".
std::optional<fs::path> paquet_englobant(const fs::path& executable);

// Every place to move, in order: six per identifier (the data folder, the
// cache folder, the web data, the network cache, the cookie file, the
// autostart entry), the "VRIX" data folder, the cookie leftovers, the bundle.
std::vector<fs::path> lieux(const fs::path& maison, const std::optional<fs::path>& executable);

// The uninstall itself, started by the tray's item.
asio::awaitable<void> desinstaller(Appli& app, Cadre cadre);
void lancer(Appli& app);

}  // namespace vrix::desinstaller
