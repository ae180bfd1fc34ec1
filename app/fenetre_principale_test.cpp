#include "app/fenetre_principale.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/url.hpp"
#include "envois/depots.hpp"
#include "noyau/appli.hpp"
#include "pont/webview.hpp"
#include "reglages_construction.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/demarrage.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using essai::attendre;
using plateforme::EtapeChargement;
using plateforme::EvenementFenetre;
using plateforme::TypeEvenementFenetre;

// The position answer's journal is the process's, filled once: here, before any
// application exists, so that it never outlives one of the tests' applications.
struct JournalPosition {
  std::mutex verrou;
  std::vector<std::string> lignes;
  std::vector<std::string> lire() {
    std::lock_guard l(verrou);
    return lignes;
  }
};
JournalPosition& journal_position() {
  static JournalPosition j;
  return j;
}
const bool JOURNAL_REMPLI = webview::JOURNAL.remplir([](std::string_view ligne) {
  auto& j = journal_position();
  std::lock_guard l(j.verrou);
  j.lignes.emplace_back(ligne);
});

TEST(AdresseSurSite, SeulementLeSiteEnHttps) {
  Reglages r = Reglages::de_construction();
  r.site = "https://vrix.app";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"desktop", "https://vrix.app/desktop"},
      {"/desktop", "https://vrix.app/desktop"},
      {"", "https://vrix.app/"},
      {"https://vrix.app/app/projects?x=1", "https://vrix.app/app/projects?x=1"},
      {"https://studio.vrix.app/a", "https://studio.vrix.app/a"},
      {"http://vrix.app/desktop", std::nullopt},
      {"https://autre.exemple/desktop", std::nullopt},
      {"https://vrix.app.exemple/desktop", std::nullopt},
      {"https://evilvrix.app/", std::nullopt},
      {"https://", std::nullopt},
      {"https://vrix.app/a b", std::nullopt},
  };
  for (const auto& [place, attendu] : cas) EXPECT_EQ(main::adresse_sur_site(r, place), attendu) << place;
}

// What the web view will read: a hidden host is refused, and what passes is
// handed on written again from its parts.
TEST(AdresseSurSite, LueCommeLaVueLaLira) {
  Reglages r = Reglages::de_construction();
  r.site = "https://vrix.app";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"https://evil.com\\@vrix.app/x", std::nullopt},
      {"https://evil.com%2F.vrix.app/", std::nullopt},
      {"https://evil.com%5C.vrix.app/", std::nullopt},
      {"https://vrix.app\t.evil.com/", std::nullopt},
      {"https://vrix.app\n.evil.com/", std::nullopt},
      {"desk\ttop", std::nullopt},
      {"/desktop\n", std::nullopt},
      {"https://moi@vrix.app/", std::nullopt},
      {"https://vrix.app@evil.com/", std::nullopt},
      {"https://moi:secret@studio.vrix.app/", std::nullopt},
      {"https://vr\xd1\x96x.app/", std::nullopt},
      {"https://evil.com\xef\xbc\x8f.vrix.app/", std::nullopt},
      {"httpS://Vrix.App/app?x=1#a", "https://vrix.app/app?x=1#a"},
      // Not a whole address ("http" is compared as written): a path of the site.
      {"HTTPS://evil.com/", "https://vrix.app/HTTPS://evil.com/"},
      {"/@evil.com", "https://vrix.app/@evil.com"},
      {"//evil.com/x", "https://vrix.app//evil.com/x"},
  };
  for (const auto& [place, attendu] : cas) EXPECT_EQ(main::adresse_sur_site(r, place), attendu) << place;
}

TEST(AdresseSurSite, SiteDEssaiAvecPort) {
  Reglages r = Reglages::de_construction();
  r.site = "https://site.essai:8443";
  EXPECT_EQ(main::adresse_sur_site(r, "/desktop"), "https://site.essai:8443/desktop");
}

class Accueil : public essai::BacASable {};

TEST_F(Accueil, TantQueLeMarqueurManque) {
  Appli app;
  EXPECT_TRUE(main::accueil_a_montrer(app));
  ecrire(donnees() / "accueil-vu", "");
  EXPECT_FALSE(main::accueil_a_montrer(app));
}

TEST_F(Accueil, MarqueursDeLaFenetre) {
  Appli app;
  auto m = main::lire_marqueurs(app);
  EXPECT_EQ(m.arguments_navigateur, "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  EXPECT_TRUE(m.focus);

  ecrire(donnees() / "affichage-sans-gpu", "");
  ecrire(donnees() / "relance-discrete", "");
  m = main::lire_marqueurs(app);
  EXPECT_EQ(m.arguments_navigateur,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu");
  EXPECT_FALSE(m.focus);
  EXPECT_FALSE(fs::exists(donnees() / "relance-discrete"));
  EXPECT_TRUE(fs::exists(donnees() / "affichage-sans-gpu"));
  // The discreet relaunch is consumed: the next build is focused again.
  EXPECT_TRUE(main::lire_marqueurs(app).focus);
}

TEST(PositionDemandee, SeulementLeSiteEnHttps) {
  ASSERT_TRUE(JOURNAL_REMPLI);
  using O = plateforme::OriginePosition;
  const std::vector<std::tuple<std::optional<O>, bool, std::string>> cas = {
      {O{"https", "vrix.app"}, true,
       "position : la page https://vrix.app demande la position, accordée à WebKit (macOS décide ensuite, avec sa "
       "fenêtre au premier appel)"},
      {O{"http", "vrix.app"}, false, "position : la page http://vrix.app demande la position, refusée"},
      {O{"https", "studio.vrix.app"}, true, ""},
      {O{"https", "evilvrix.app"}, false, ""},
      {O{"https", "vrix.app.exemple"}, false, ""},
      {O{"", ""}, false, "position : la page :// demande la position, refusée"},
      {std::nullopt, false, "position : la page origine inconnue demande la position, refusée"},
  };
  for (const auto& [origine, attendu, ligne] : cas) {
    EXPECT_EQ(webview::repondre_position("vrix.app", origine), attendu) << (origine ? origine->hote : "aucune");
    if (!ligne.empty()) {
      EXPECT_EQ(journal_position().lire().back(), ligne);
    }
  }
}

class Principale : public essai::Demarrage {
 protected:
  std::string journal() { return lire(donnees() / "journal.txt"); }
  std::shared_ptr<plateforme::Fenetre> fenetre() { return bureau->fenetre("principale"); }
  // The page script as the local origin answers it.
  std::string script_servi() {
    plateforme::RequeteSchema r;
    r.methode = "GET";
    r.adresse = "vrix-local://localhost/crochet-radivo.js";
    auto reponse = bureau->requete("principale", std::move(r));
    EXPECT_EQ(reponse.statut, 200);
    return reponse.corps;
  }
  std::vector<bool> survols() {
    std::vector<bool> r;
    for (const auto& [n, charge] : bureau->evenements_emis()) {
      if (n == main::EVENEMENT_SURVOL) r.push_back(nlohmann::json::parse(charge).at("dedans").get<bool>());
    }
    return r;
  }
};

TEST_F(Principale, ConstruiteAvecTousSesReglages) {
  ecrire(donnees() / "relance-discrete", "");
  lancer();
  auto o = bureau->options("principale");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->adresse, "vrix-local://localhost/ouverture.html");
  EXPECT_EQ(o->titre, "VRIX");
  EXPECT_EQ(std::pair(o->largeur, o->hauteur), std::pair(1280, 820));
  EXPECT_EQ(std::pair(o->largeur_min, o->hauteur_min), std::pair(960, 640));
  ASSERT_TRUE(o->fond);
  EXPECT_EQ(std::tuple(o->fond->r, o->fond->g, o->fond->b, o->fond->a), std::tuple(11, 10, 8, 255));
  EXPECT_EQ(o->agent_utilisateur,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15 VRIXDesktop/1.6.12");
  EXPECT_EQ(o->agent_utilisateur.size(), 136u);
  // The last word follows the build's version.
  EXPECT_EQ(main::AGENT_UTILISATEUR.substr(main::AGENT_UTILISATEUR.rfind(' ') + 1),
            std::string("VRIXDesktop/") + construction::version);
  EXPECT_EQ(o->arguments_navigateur, "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  EXPECT_TRUE(o->sombre);
  EXPECT_TRUE(o->visible);
  // The discreet relaunch: no focus, marker consumed.
  EXPECT_FALSE(o->focus);
  EXPECT_FALSE(fenetre()->a_le_focus());
  EXPECT_FALSE(fs::exists(donnees() / "relance-discrete"));
  // The prelude, then the page script byte for byte as the local origin serves it.
  const std::string servi = script_servi();
  EXPECT_EQ(servi.find("%VRIX_SITE%"), std::string::npos);
  EXPECT_NE(servi.find("const SITE = '" + app->reglages().site + "';"), std::string::npos);
  EXPECT_EQ(o->scripts, (std::vector<std::string>{"window.__VRIX_PONT_PROTOCOLE__ = true;\n"
                                                  "window.__VRIX_PONT_ADRESSE__ = \"vrix-bureau://\";\n" +
                                                  servi}));
  EXPECT_EQ(bureau->schemas_surs(), (std::vector<std::string>{"vrix-bureau"}));
  EXPECT_NE(journal().find("pont : schéma vrix-bureau déclaré sûr (fait)\n"), std::string::npos) << journal();
  const std::string hote = url::analyser(Reglages::de_construction().site)->hote;
  EXPECT_NE(journal().find("position : réponse à la demande de position posée (ajoutée), " + hote + " seulement\n"),
            std::string::npos)
      << journal();
  // A later view of the process finds the answer there.
  auto autre = bureau->creer_fenetre({.label = "autre"});
  ASSERT_TRUE(autre);
  webview::ajouter_geolocalisation(*app, **autre);
  EXPECT_NE(journal().find("posée (déjà là), " + hote + " seulement\n"), std::string::npos);
  // The view's answer is wired to the site.
  EXPECT_EQ(bureau->demander_position("principale", plateforme::OriginePosition{"https", hote}), true);
  EXPECT_EQ(bureau->demander_position("principale", plateforme::OriginePosition{"https", "autre.exemple"}), false);
  // The journal slot is the first one's: building the window left it alone.
  EXPECT_EQ(journal_position().lire().back(), "position : la page https://autre.exemple demande la position, refusée");
}

TEST_F(Principale, SansSchemaSurLePreludeLeDitEtRienNEstJournalise) {
  regler_bureau = [](essai::BureauEssai& b) { b.sans_schema_sur(); };
  ecrire(donnees() / "affichage-sans-gpu", "");
  lancer();
  auto o = bureau->options("principale");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->focus);
  EXPECT_EQ(o->arguments_navigateur, "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu");
  EXPECT_EQ(o->scripts, (std::vector<std::string>{"window.__VRIX_PONT_PROTOCOLE__ = false;\n"
                                                  "window.__VRIX_PONT_ADRESSE__ = \"vrix-bureau://\";\n" +
                                                  script_servi()}));
  EXPECT_TRUE(bureau->schemas_surs().empty());
  EXPECT_EQ(journal().find("pont : schéma"), std::string::npos);
}

TEST_F(Principale, UneDeclarationQuiEchoueEstJournalisee) {
  regler_bureau = [](essai::BureauEssai& b) { b.echouer_schema_sur("vue absente"); };
  lancer();
  EXPECT_NE(journal().find("pont : schéma vrix-bureau déclaré sûr (échec)\n"), std::string::npos) << journal();
  // The window opens all the same.
  EXPECT_NE(fenetre(), nullptr);
}

TEST_F(Principale, FermerCacheEtRouvrirMontre) {
  lancer();
  auto f = fenetre();
  ASSERT_TRUE(f->visible());
  bureau->fermer_par_utilisateur("principale");
  ASSERT_TRUE(attendre([&] { return !f->visible(); }));
  EXPECT_EQ(fenetre(), f);
  bureau->rouvrir();
  EXPECT_TRUE(attendre([&] { return f->visible(); }));
}

TEST_F(Principale, PageChargeeJournaliseeALaFinSeulement) {
  lancer();
  const std::string longue = "https://vrix.app/" + std::string(100, 'p') + "?jeton=secret#x";
  bureau->charger("principale", EtapeChargement::Commence, "https://vrix.app/commence");
  bureau->charger("principale", EtapeChargement::Fini, longue);
  EXPECT_EQ(journal().find("commence"), std::string::npos);
  EXPECT_NE(journal().find("page chargée : https://vrix.app/" + std::string(79, 'p') + "…\n"), std::string::npos)
      << journal();
  EXPECT_EQ(journal().find("jeton"), std::string::npos);
}

TEST_F(Principale, OuvrirSurSiteSeulementLeSiteEnHttps) {
  lancer();
  const std::string site = Reglages::de_construction().site;
  const std::string hote = url::analyser(site)->hote;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"desktop", site + "/desktop"},
      {"/desktop", site + "/desktop"},
      {"https://studio." + hote + "/a", "https://studio." + hote + "/a"},
      {"http://" + hote + "/desktop", std::nullopt},
      {"https://autre.exemple/desktop", std::nullopt},
      {"https://" + hote + ".exemple/", std::nullopt},
      {"https://" + hote + "/a b", std::nullopt},
  };
  auto f = fenetre();
  for (const auto& [place, attendu] : cas) {
    f->naviguer("vrix-local://localhost/ouverture.html");
    f->cacher();
    const int montrees = bureau->compteurs("principale").montrer;
    main::ouvrir_sur_site(*app, place);
    EXPECT_EQ(f->adresse(), attendu.value_or("vrix-local://localhost/ouverture.html")) << place;
    EXPECT_EQ(bureau->compteurs("principale").montrer, montrees + (attendu ? 1 : 0)) << place;
    EXPECT_EQ(f->visible(), attendu.has_value()) << place;
  }
}

TEST_F(Principale, OuvrirSurSiteRebatitUnePrincipaleDisparue) {
  lancer();
  bureau->detruire("principale");
  ASSERT_TRUE(attendre([&] { return fenetre() == nullptr; }));
  main::ouvrir_sur_site(*app, "/desktop");
  auto f = fenetre();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->adresse(), Reglages::de_construction().site + "/desktop");
  EXPECT_EQ(bureau->fenetres_creees(), (std::vector<std::string>{"principale", "principale"}));
  // Built again with its handlers: closing still only hides.
  bureau->fermer_par_utilisateur("principale");
  ASSERT_TRUE(attendre([&] { return !f->visible(); }));
  EXPECT_EQ(fenetre(), f);
}

TEST_F(Principale, UneNouvelleFenetreDemandeeSeChargeDansPrincipale) {
  lancer();
  EXPECT_TRUE(bureau->demander_navigation("principale", "https://vrix.app/app/projects", true));
  EXPECT_EQ(fenetre()->adresse(), "https://vrix.app/app/projects");
  EXPECT_EQ(bureau->fenetres_creees(), (std::vector<std::string>{"principale"}));
}

TEST_F(Principale, GlisserDesFichiersPuisDeposer) {
  lancer();
  ecrire(racine / "sons/a.wav", "RIFF");
  ecrire(racine / "sons/b.aif", "FORM");
  auto evenement = [](TypeEvenementFenetre t, std::vector<fs::path> chemins = {}) {
    EvenementFenetre e{t};
    e.chemins = std::move(chemins);
    return e;
  };
  bureau->signaler("principale", evenement(TypeEvenementFenetre::GlisserEntre));
  bureau->signaler("principale", evenement(TypeEvenementFenetre::GlisserSurvol));
  bureau->signaler("principale", evenement(TypeEvenementFenetre::GlisserSurvol));
  bureau->signaler("principale", evenement(TypeEvenementFenetre::GlisserQuitte));
  EXPECT_EQ(survols(), (std::vector<bool>{true, true, true, false}));
  // A drag event is no close request.
  EXPECT_FALSE(bureau->signaler("principale", evenement(TypeEvenementFenetre::GlisserSurvol)).fermeture_empechee);

  bureau->signaler("principale",
                   evenement(TypeEvenementFenetre::GlisserDepot, {racine / "sons/a.wav", racine / "sons/b.aif"}));
  EXPECT_EQ(survols(), (std::vector<bool>{true, true, true, false, true, false}));
  // One deposit for every dropped path, once 8 s have passed since launch.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(8s);
  auto depot = attendre_evenement("principale", std::string(depots::EVENEMENT));
  ASSERT_TRUE(depot);
  ASSERT_EQ((*depot)["fichiers"].size(), 2u);
  EXPECT_EQ((*depot)["fichiers"][0]["nom"], "a.wav");
  EXPECT_EQ((*depot)["fichiers"][1]["nom"], "b.aif");
}

TEST_F(Principale, InsisterJusquAuFocus) {
  lancer();
  // The rows started at launch wait on the clock too: the update look, the
  // daily check, the error sender, the montée reports, the network probe, the
  // memory watcher, the accessibility and disk access checks, the session
  // watcher, the menu-bar status, the upload queue, the settings task, the
  // catch-up task, the Live project repair, the library freeing and
  // follow-up, the title repair, the program guess, the storage pass, the
  // studio's duplicates, the studio task,
  // the site follow-up, the lock keeper, the Live watch, the notification
  // task, the library integration, the export clean-up, the site-trash
  // dry run, the watched folders' thread and the exports thread.
  ASSERT_TRUE(attendre([&] { return horloge->en_attente() == 30; }));
  const std::size_t une = horloge->en_attente() + 1;
  auto f = fenetre();
  // Focused throughout: 20 checks, 50 ms apart, and nothing asked.
  auto avant = bureau->compteurs("principale");
  app->lancer("premier-plan", main::insister_premier_plan(*app, f));
  for (int i = 0; i < 19; ++i) {
    ASSERT_TRUE(horloge->attendre_en_attente(une, 5s)) << i;
    horloge->avancer(50ms);
  }
  ASSERT_TRUE(attendre([&] { return bureau->compteurs("principale").questions_visible - avant.questions_visible == 20; }));
  EXPECT_FALSE(horloge->attendre_en_attente(une, 100ms));
  auto apres = bureau->compteurs("principale");
  EXPECT_EQ(apres.questions_focus - avant.questions_focus, 20);
  EXPECT_EQ(apres.focaliser, avant.focaliser);

  // Hidden: checks go on without asking for the focus; shown without it: asked once, then the end.
  f->cacher();
  bureau->refuser_focus(true);
  avant = bureau->compteurs("principale");
  app->lancer("premier-plan", main::insister_premier_plan(*app, f));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(horloge->attendre_en_attente(une, 5s));
    horloge->avancer(50ms);
  }
  ASSERT_TRUE(horloge->attendre_en_attente(une, 5s));
  EXPECT_EQ(bureau->compteurs("principale").questions_focus, avant.questions_focus);
  f->montrer();
  horloge->avancer(50ms);
  ASSERT_TRUE(attendre([&] { return bureau->compteurs("principale").focaliser == avant.focaliser + 1; }));
  EXPECT_FALSE(horloge->attendre_en_attente(une, 100ms));
  EXPECT_EQ(bureau->compteurs("principale").questions_visible - avant.questions_visible, 5);
}

}  // namespace
}  // namespace vrix
