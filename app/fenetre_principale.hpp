#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/reglages.hpp"
#include "plateforme/bureau.hpp"
#include "service/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

inline constexpr std::string_view LIBELLE_PRINCIPALE = "principale";
inline constexpr std::string_view AGENT_UTILISATEUR =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15 VRIXDesktop/1.6.12";
inline constexpr std::string_view ARGUMENTS_NAVIGATEUR =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
inline constexpr std::string_view MARQUEUR_SANS_GPU = "affichage-sans-gpu";
inline constexpr std::string_view MARQUEUR_RELANCE_DISCRETE = "relance-discrete";
inline constexpr std::string_view MARQUEUR_ACCUEIL_VU = "accueil-vu";

// The address a place of the site opens, when it stays on the site over https:
// "/desktop", "desktop" or a whole address.
std::optional<std::string> adresse_sur_site(const Reglages& reglages, std::string_view place);

// True until the first-launch welcome has been seen (or when there is no data folder: false).
bool accueil_a_montrer(Appli& app);

// What the markers of the data folder change in a build of the main window.
struct Marqueurs {
  std::string arguments_navigateur;  // with " --disable-gpu" when asked
  bool focus = true;                 // false on a discreet relaunch
};
// Reads both markers; a discreet-relaunch marker is consumed by this read.
// Without a data folder, the defaults.
Marqueurs lire_marqueurs(Appli& app);

// Builds window "principale" on the opening page of the store.
Resultat<std::shared_ptr<plateforme::Fenetre>> creer_fenetre_principale(Appli& app);

// Out of the minimised state, shown and focused; failures are ignored.
void montrer_fenetre(plateforme::Fenetre& fenetre);

}  // namespace vrix::main
