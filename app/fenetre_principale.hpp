#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "noyau/lancement.hpp"
#include "noyau/reglages.hpp"
#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

// Ends in "VRIXDesktop/" and the build's version.
extern const std::string AGENT_UTILISATEUR;
inline constexpr std::string_view ARGUMENTS_NAVIGATEUR =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
inline constexpr std::string_view MARQUEUR_SANS_GPU = "affichage-sans-gpu";
inline constexpr std::string_view MARQUEUR_RELANCE_DISCRETE = "relance-discrete";
inline constexpr std::string_view MARQUEUR_ACCUEIL_VU = "accueil-vu";
inline constexpr std::string_view PAGE_OUVERTURE = "/ouverture.html";
inline constexpr std::string_view SCRIPT_PONT = "/crochet-radivo.js";
inline constexpr std::string_view EVENEMENT_SURVOL = "vrix-bureau-survol";
inline constexpr plateforme::Couleur FOND{11, 10, 8, 255};

// The address a place of the site opens, when it stays on the site over https:
// "/desktop", "desktop" or a whole address; written again from its parts.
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

// What the main window runs before any page script: whether the bridge's
// scheme can be fetched from the site, and where it is.
std::string prelude_pont(bool protocole);

// Builds window "principale" on the opening page of the store; every document
// of it first runs the prelude, then the store's page script as it is served.
Resultat<std::shared_ptr<plateforme::Fenetre>> creer_fenetre_principale(Appli& app);
// The main window's focus, close and drag-and-drop handlers.
void attacher_gestionnaires(Appli& app, plateforme::Fenetre& fenetre);
// Window "principale", built again (with its handlers) when it is missing.
std::shared_ptr<plateforme::Fenetre> principale(Appli& app);
// The same, with the build's error when it fails.
Resultat<std::shared_ptr<plateforme::Fenetre>> principale_ou_erreur(Appli& app);

// Out of the minimised state, shown and focused (failures ignored); then
// insists, on the runtime, until the window really has the focus.
void montrer_fenetre(Appli& app, std::shared_ptr<plateforme::Fenetre> fenetre);
asio::awaitable<void> insister_premier_plan(Appli& app, std::shared_ptr<plateforme::Fenetre> fenetre);

// Shows a place of the site in the main window; anything off the site over
// https opens nothing.
void ouvrir_sur_site(Appli& app, std::string_view place);

void sur_page_chargee(Appli& app, plateforme::Fenetre& vue, const plateforme::Chargement& chargement);
void sur_depot_fenetre(Appli& app, const plateforme::EvenementFenetre& evenement);
void sur_fermeture(Appli& app, plateforme::EvenementFenetre& evenement);

}  // namespace vrix::main
