#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/texte.hpp"
#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::pont {

// The scheme the site's pages reach the application through.
inline constexpr std::string_view SCHEMA = "vrix-bureau";
// How pages address it.
inline constexpr std::string_view ADRESSE = "vrix-bureau://";
// The host of the https form WebKit may give the scheme's addresses.
inline constexpr std::string_view HOTE_SCHEMA = "vrix-bureau.localhost";

// The bridge's protocol number, announced by `version`.
inline constexpr int VERSION_PONT = 10;

inline constexpr std::string_view LIGNE_PREMIER_RENDU = "affichage : premier rendu de la page";
inline constexpr std::string_view TEXTE_METHODE = "Le pont VRIX ne répond qu'aux lectures.";
inline constexpr std::string_view TEXTE_SANS_ROUTE = "Le pont VRIX ne connaît pas cette demande.";
inline constexpr std::string_view DEBUT_TEXTE_ORIGINE = "Le pont VRIX n'est offert qu'à ";
inline constexpr std::string_view TEXTE_RENDUS = "Les rendus automatiques sont mis de côté.";

enum class Methode { Options, Get, Post };

// Every route the site's page can ask for.
enum class Route {
  Preliminaire,  // OPTIONS on any path
  Peint,
  Version,
  Activites,
  Etat,
  LiveSet,
  LiveCommande,
  Envois,
  LireReglages,
  Finder,
  EnvoisPause,
  EnvoisReprise,
  EnvoisReessayer,
  EcrireReglages,
  ChoisirDossier,
  Importer,
  DepotsEnvoyer,
  Ouvrir,
  OuvrirProjet,
  CreerProjetAbleton,
  CreerProjet,
  Maj,
  MajInstaller,
  Rendus,
  RendusProjet,
  EnAttente,
  EnAttenteProjet,
  Navigateur,
  Logiciels,
};

// One row of the table: the path's segments, "<…>" standing for an identifier.
struct LigneRoute {
  Route route;
  Methode methode;
  std::string_view chemin;
};

inline constexpr std::array<LigneRoute, 29> TABLE = {{
    {Route::Preliminaire, Methode::Options, ""},
    {Route::Peint, Methode::Get, "peint"},
    {Route::Version, Methode::Get, "version"},
    {Route::Activites, Methode::Get, "activites"},
    {Route::Etat, Methode::Get, "etat/<projet>"},
    {Route::LiveSet, Methode::Get, "live/set/<projet>"},
    {Route::LiveCommande, Methode::Post, "live/commande"},
    {Route::Envois, Methode::Get, "envois"},
    {Route::LireReglages, Methode::Get, "reglages"},
    {Route::Finder, Methode::Get, "finder/<projet>"},
    {Route::EnvoisPause, Methode::Post, "envois/pause"},
    {Route::EnvoisReprise, Methode::Post, "envois/reprise"},
    {Route::EnvoisReessayer, Methode::Post, "envois/reessayer/<tache>"},
    {Route::EcrireReglages, Methode::Post, "reglages"},
    {Route::ChoisirDossier, Methode::Post, "choisir-dossier"},
    {Route::Importer, Methode::Post, "importer/<projet>"},
    {Route::DepotsEnvoyer, Methode::Post, "depots/<depot>/envoyer"},
    {Route::Ouvrir, Methode::Post, "ouvrir/<fichier>"},
    {Route::OuvrirProjet, Methode::Post, "ouvrir-projet/<projet>"},
    {Route::CreerProjetAbleton, Methode::Post, "creer-projet-ableton/<projet>"},
    {Route::CreerProjet, Methode::Post, "creer-projet/<projet>"},
    {Route::Maj, Methode::Get, "maj"},
    {Route::MajInstaller, Methode::Post, "maj/installer"},
    {Route::Rendus, Methode::Get, "rendus"},
    {Route::RendusProjet, Methode::Post, "rendus/<projet>"},
    {Route::EnAttente, Methode::Get, "en-attente"},
    {Route::EnAttenteProjet, Methode::Post, "en-attente/<projet>"},
    {Route::Navigateur, Methode::Post, "navigateur"},
    {Route::Logiciels, Methode::Get, "logiciels"},
}};

enum class Refus { Origine, Methode, SansRoute };

// Where a request goes once the frame's checks are passed, or why it does not.
struct Aiguillage {
  std::optional<Route> route;  // none when refused
  Refus refus = Refus::SansRoute;
  std::vector<std::string> segments;
  std::string identifiant;  // the identifier segment of the route, when it has one
  // "<méthode> <chemin><requête> depuis <origine>"
  std::string ligne;
};

// What a route receives.
struct Demande {
  std::string methode;
  std::vector<std::string> segments;
  std::string identifiant;
  std::string origine;
  std::string corps;
};

using Gestionnaire = std::function<asio::awaitable<plateforme::ReponseSchema>(Appli&, const Demande&)>;

// The handlers of the routes built outside this folder, filled at start-up.
struct Gestionnaires {
  std::array<Gestionnaire, TABLE.size()> routes;
};
void installer(Appli& app, Route route, Gestionnaire gestionnaire);

// The answer to one request of the page bridge's scheme; always one.
asio::awaitable<plateforme::ReponseSchema> repondre(Appli& app, plateforme::RequeteSchema requete);

// The `Origin` header when present and made of visible ASCII and tab.
std::optional<std::string> origine(const plateforme::RequeteSchema& requete);

// The frame's checks, before any route runs. `site` is the site's origin setting.
Aiguillage aiguiller(std::string_view methode, std::string_view adresse, const std::optional<std::string>& origine,
                     std::string_view site);

std::vector<std::string> segments(std::string_view adresse);
using texte::est_uuid;

// Replies with the headers in the bridge's order; a body that cannot be
// written gives an empty 200.
plateforme::ReponseSchema reponse_json(std::string_view site, int statut, const std::optional<nlohmann::json>& corps,
                                       bool cors);
plateforme::ReponseSchema reponse_json(const Appli& app, int statut, const std::optional<nlohmann::json>& corps,
                                       bool cors = true);
// Body {"erreur": text}, secrets taken out of the text.
plateforme::ReponseSchema reponse_erreur(std::string_view site, int statut, std::string_view texte, bool cors);
plateforme::ReponseSchema reponse_erreur(const Appli& app, int statut, std::string_view texte, bool cors = true);

// The coded refusal's body: `erreur`, `code`, and `logiciel`, `proposer` when given.
nlohmann::json corps_refus_code(std::string_view texte, std::string_view code,
                                const std::optional<std::string>& logiciel = std::nullopt,
                                const std::optional<std::vector<std::string>>& proposer = std::nullopt);
plateforme::ReponseSchema reponse_refus_code(const Appli& app, int statut, std::string_view texte,
                                             std::string_view code,
                                             const std::optional<std::string>& logiciel = std::nullopt,
                                             const std::optional<std::vector<std::string>>& proposer = std::nullopt);

// The reply of a refusal of the frame.
plateforme::ReponseSchema reponse_refus(std::string_view site, Refus refus);

// Whether this process already logged the first paint.
bool premier_rendu_note();

}  // namespace vrix::pont
