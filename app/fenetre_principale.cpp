/*
 * Creates the application's main window on demand, brings it to the front, sends it to pages of
 * the site and handles its events. Callers go through principale_ou_erreur(), which returns the
 * window the desktop already holds, or creates one and attaches its listeners. Closing only hides
 * the window, so later calls find the same one with its page. The callbacks keep a reference to
 * the application, which must therefore outlive the window.
 */
#include "app/fenetre_principale.hpp"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/configuration/magasin.hpp"
#include "app/demarrer.hpp"
#include "app/maj.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "pont/navigation.hpp"
#include "pont/pont.hpp"
#include "pont/webview.hpp"
#include "reglages_construction.hpp"
#include "service/journal.hpp"

namespace vrix::main {

const std::string AGENT_UTILISATEUR =
    std::string("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                "Version/17.0 Safari/605.1.15 VRIXDesktop/") +
    construction::version;

// Accepts a full address, a path or a bare word: "/compte" and "compte" both give the site
// followed by "/compte", and an empty place gives its root.
std::optional<std::string> adresse_sur_site(const Reglages& reglages, std::string_view place) {
  std::string adresse;
  if (place.substr(0, 4) == "http") {
    adresse = place;
  } else if (place.starts_with('/')) {
    adresse = reglages.site + std::string(place);
  } else {
    adresse = reglages.site + "/" + std::string(place);
  }
  auto a = url::analyser(adresse);
  auto site = url::analyser(reglages.site);
  // The check is made on the assembled address, whichever form was given. A full address in plain
  // http is refused even on the right host.
  if (!a || !site || a->schema != "https" || !url::sur_hote(a->hote, site->hote)) return std::nullopt;
  // The view gets the address as we read it, never the text we were given.
  return a->texte();
}

bool accueil_a_montrer(Appli& app) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return false;
  std::error_code ec;
  // exists() also answers false when it fails, so ec is checked too: in doubt, the welcome is not
  // shown.
  return !std::filesystem::exists(*dossier / MARQUEUR_ACCUEIL_VU, ec) && !ec;
}

// Reading has an effect: the quiet restart marker is deleted, so it holds for one window creation
// only. The marker against the GPU stays and applies at each start. Without a data folder, the
// defaults are the standard arguments and a window that takes the focus.
Marqueurs lire_marqueurs(Appli& app) {
  Marqueurs m{std::string(ARGUMENTS_NAVIGATEUR), true};
  auto dossier = app.dossier_donnees();
  if (!dossier) return m;
  std::error_code ec;
  if (std::filesystem::exists(*dossier / MARQUEUR_SANS_GPU, ec)) m.arguments_navigateur += " --disable-gpu";
  if (std::filesystem::exists(*dossier / MARQUEUR_RELANCE_DISCRETE, ec)) {
    m.focus = false;
    std::filesystem::remove(*dossier / MARQUEUR_RELANCE_DISCRETE, ec);
  }
  return m;
}

std::string prelude_pont(bool protocole) {
  // Dumping the address as JSON gives a quoted and escaped string, which is also a valid
  // JavaScript literal.
  return fmt::format("window.__VRIX_PONT_PROTOCOLE__ = {};\nwindow.__VRIX_PONT_ADRESSE__ = {};\n",
                     protocole ? "true" : "false", nlohmann::json(pont::ADRESSE).dump());
}

Resultat<std::shared_ptr<plateforme::Fenetre>> creer_fenetre_principale(Appli& app) {
  auto& bureau = app.bureau();
  // Asked before the window exists because the script needs the answer; the same value then
  // decides whether the scheme is declared.
  const bool protocole = bureau.schema_sur_possible();
  auto marqueurs = lire_marqueurs(app);
  plateforme::OptionsFenetre o;
  o.label = std::string(LIBELLE_PRINCIPALE);
  o.adresse = std::string(plateforme::ORIGINE_LOCALE) + std::string(PAGE_OUVERTURE);
  o.titre = "VRIX";
  o.sombre = true;
  // One text, so the prelude's globals are there when the script reads them.
  std::string script = prelude_pont(protocole);
  // If the embedded pages lack this script, the window is still created, with the prelude alone.
  if (auto crochet = configuration::MagasinPages::embarque().chercher(SCRIPT_PONT)) {
    script += configuration::remplir_site(*crochet, app.reglages().site);
  }
  o.scripts = {std::move(script)};
  o.arguments_navigateur = std::move(marqueurs.arguments_navigateur);
  o.sur_chargement = [&app](plateforme::Fenetre& vue, const plateforme::Chargement& c) {
    sur_page_chargee(app, vue, c);
  };
  o.visible = true;
  o.focus = marqueurs.focus;
  o.largeur = 1280;
  o.hauteur = 820;
  o.largeur_min = 960;
  o.hauteur_min = 640;
  o.fond = FOND;
  o.agent_utilisateur = AGENT_UTILISATEUR;
  o.sur_navigation = [&app](const std::string& adresse, bool nouvelle) {
    return navigation::decider(app, adresse, nouvelle);
  };
  o.hotes_gardes = navigation::hotes_gardes(app.reglages());
  // The options are moved away here, so everything the window needs from its first page on, script
  // and navigation filter included, must be set above.
  auto fenetre = bureau.creer_fenetre(std::move(o));
  if (!fenetre) return fenetre;

  if (protocole) {
    // This needs the created window. A failure is only written to the journal, and the window is
    // returned all the same.
    auto fait = webview::declarer_schema_sur(**fenetre);
    journal::ecrire(app, fmt::format("pont : schéma {} déclaré sûr ({})", pont::SCHEMA, fait ? "fait" : "échec"));
  }
  // The position answer runs inside the engine's callback, with no handle on the application.
  webview::JOURNAL.remplir(journal::rappel_ecrire(app));
  webview::ajouter_geolocalisation(app, **fenetre);
  return fenetre;
}

// Each listener receives every event and keeps the types it handles. To be called once per window:
// a second call would open dropped files twice.
void attacher_gestionnaires(Appli& app, plateforme::Fenetre& fenetre) {
  fenetre.ecouter([&app](plateforme::Fenetre&, plateforme::EvenementFenetre& e) { sur_focus(app, e); });
  fenetre.ecouter([&app](plateforme::Fenetre&, plateforme::EvenementFenetre& e) { sur_depot_fenetre(app, e); });
  fenetre.ecouter([&app](plateforme::Fenetre&, plateforme::EvenementFenetre& e) { sur_fermeture(app, e); });
}

// For callers that can do without the reason: a failed creation becomes a null pointer.
std::shared_ptr<plateforme::Fenetre> principale(Appli& app) {
  auto f = principale_ou_erreur(app);
  return f ? *f : nullptr;
}

Resultat<std::shared_ptr<plateforme::Fenetre>> principale_ou_erreur(Appli& app) {
  if (auto f = app.bureau().fenetre(LIBELLE_PRINCIPALE)) return f;
  auto creee = creer_fenetre_principale(app);
  // Only a new window gets the listeners; the one found above already has them.
  if (creee) attacher_gestionnaires(app, **creee);
  return creee;
}

void montrer_fenetre(Appli& app, std::shared_ptr<plateforme::Fenetre> fenetre) {
  fenetre->montrer();
  // The coroutine shares ownership of the window, so the pointer stays valid during the checks
  // even if the caller drops its own.
  app.lancer("premier-plan", insister_premier_plan(app, std::move(fenetre)));
}

asio::awaitable<void> insister_premier_plan(Appli& app, std::shared_ptr<plateforme::Fenetre> fenetre) {
  // 20 checks with 19 pauses of 50 ms between them watch the window for about one second.
  constexpr int VERIFICATIONS = 20;
  for (int i = 0; i < VERIFICATIONS; ++i) {
    // The questions go to the main thread: asked from the blocking pool, the
    // runtime never waits on it.
    const bool fait = co_await app.bloquant([&fenetre] {
      // A hidden window, or one that already has the focus, does not end the watch: it may appear
      // or lose the focus a moment later. The first request for focus does end it, so the window
      // asks once at most.
      if (!fenetre->visible() || fenetre->a_le_focus()) return false;
      fenetre->focaliser();
      return true;
    });
    if (fait) co_return;
    if (i + 1 < VERIFICATIONS) co_await app.horloge().attendre(std::chrono::milliseconds(50));
  }
}

void ouvrir_sur_site(Appli& app, std::string_view place) {
  auto fenetre = principale(app);
  if (!fenetre) return;
  // A refused address leaves the window as it was, neither navigated nor shown, though it may just
  // have been created.
  auto adresse = adresse_sur_site(app.reglages(), place);
  if (!adresse) return;
  fenetre->naviguer(*adresse);
  montrer_fenetre(app, std::move(fenetre));
}

void sur_page_chargee(Appli& app, plateforme::Fenetre&, const plateforme::Chargement& chargement) {
  // Other loading stages are ignored, so a page gives one line when it finishes.
  if (chargement.etape != plateforme::EtapeChargement::Fini) return;
  journal::ecrire(app, fmt::format("page chargée : {}", navigation::adresse_courte(chargement.adresse)));
}

void sur_depot_fenetre(Appli& app, const plateforme::EvenementFenetre& e) {
  using plateforme::TypeEvenementFenetre;
  // Stays false for a drop as well as for a leave, so the page is told in both cases that nothing
  // hovers any more. The other events return before anything is emitted.
  bool dedans = false;
  switch (e.type) {
    case TypeEvenementFenetre::GlisserEntre:
    case TypeEvenementFenetre::GlisserSurvol:
      dedans = true;
      break;
    case TypeEvenementFenetre::GlisserDepot:
    case TypeEvenementFenetre::GlisserQuitte:
      break;
    case TypeEvenementFenetre::DemandeFermeture:
    case TypeEvenementFenetre::FocusGagne:
    case TypeEvenementFenetre::FocusPerdu:
      return;
  }
  app.bureau().emettre(std::string(EVENEMENT_SURVOL), nlohmann::json{{"dedans", dedans}}.dump());
  // Comes after the hover event, so the page has been told of the end before the files are opened.
  if (e.type == TypeEvenementFenetre::GlisserDepot) ouvrir_urls(app, e.chemins);
}

void sur_fermeture(Appli& app, plateforme::EvenementFenetre& e) {
  if (e.type != plateforme::TypeEvenementFenetre::DemandeFermeture) return;
  // The application lives on in the tray: closing only hides.
  e.empecher_fermeture();
  // Looks the window up instead of calling principale(), which would create one just to hide it.
  if (auto f = app.bureau().fenetre(LIBELLE_PRINCIPALE)) f->cacher();
}

}  // namespace vrix::main
