#pragma once

// One contract for every implementation of the desktop layer: the in-memory
// double and the real one run the same tests, each through its own pilot
// (which plays the pages' part).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/configuration/integre.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/instance_unique.hpp"
#include "plateforme/ouvreur.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {

using plateforme::Bureau;
using plateforme::EvenementApp;
using plateforme::TypeEvenement;

class Pilote {
 public:
  virtual ~Pilote() = default;
  virtual Bureau& bureau() = 0;
  // Loads `adresse` in window `label` and waits until its page is ready.
  virtual void charger(const std::string& label, const std::string& adresse) = 0;
  // The page starts a fetch (not awaited), then one waits for its (status, body).
  virtual void lancer_fetch(const std::string& label, int id, const std::string& methode,
                            const std::string& adresse, const std::string& corps) = 0;
  virtual std::pair<int, std::string> attendre_fetch(const std::string& label, int id) = 0;
  // The page calls `window.__VRIX_CADRE__.invoke`.
  virtual Resultat<std::string> invoquer(const std::string& label, const std::string& nom,
                                         const std::string& arguments) = 0;
  // A sandboxed iframe (an origin of its own) inside the page calls the command channel.
  virtual Resultat<std::string> invoquer_depuis_iframe(const std::string& label, const std::string& nom) = 0;
  // The page listens to an event through the page-side interface; then what it received.
  virtual Resultat<void> ecouter_page(const std::string& label, const std::string& nom) = 0;
  virtual std::vector<nlohmann::json> recus_page(const std::string& label, const std::string& nom) = 0;
  // The page replaces `JSON.parse` and the interface's `__recevoir` (or makes
  // its own) to catch what is evaluated in it; then what it caught.
  virtual void pieger(const std::string& label) = 0;
  virtual std::vector<std::string> voles_page(const std::string& label) = 0;
  virtual void fermer_par_utilisateur(const std::string& label) = 0;
  // The layer's opener. A handler of the test's own (never a browser) is the
  // default application of the scheme "x-vrix-essai", of folders and of plain
  // text files; what it was given so far, files and folders as their paths.
  virtual plateforme::Ouvreur& ouvreur() = 0;
  virtual std::vector<std::string> recus_gestionnaire() = 0;

  // The user chooses an item of the tray's menu (`fenetre` empty) or of a
  // window's menubar, where it shows.
  virtual void choisir_menu(const std::string& fenetre, const std::string& id) = 0;
  virtual void choisir_standard(const std::string& fenetre, plateforme::Standard standard) = 0;
  // What shows there (shortcuts left aside); empty without such a menu.
  virtual std::vector<plateforme::ElementMenu> menu_vu(const std::string& fenetre) = 0;
  // The tray icon as the layer hands it to hosts.
  using IconeVue = plateforme::IconeVue;
  virtual std::optional<IconeVue> icone_vue(const std::string& id) = 0;
  // The open dialog, once there is one, and the user's answer to it.
  using DialogueVu = plateforme::DialogueVu;
  virtual std::optional<DialogueVu> dialogue_ouvert() = 0;
  virtual void repondre_choix(std::optional<std::vector<fs::path>> chemins) = 0;
  virtual void repondre_message(bool accepter) = 0;
};

inline const plateforme::SourcePages& magasin_essai() {
  static const plateforme::SourcePages m = [](std::string_view chemin) -> std::optional<plateforme::PageLocale> {
    if (chemin == "/index.html") return plateforme::PageLocale{"<!doctype html><title>local</title><p>local</p>", "text/html"};
    if (chemin == "/donnees.json") return plateforme::PageLocale{R"({"a":1})", "application/json"};
    return std::nullopt;
  };
  return m;
}

// The site of these tests: pages served on the test scheme under this host.
inline constexpr std::string_view SITE_ESSAI = "vrix-bureau://localhost";

// What a foreign page does to read events meant for others: it hooks the
// parser the event script calls and the interface's entry point.
inline constexpr std::string_view SCRIPT_PIEGE = R"(window.__vole = window.__vole || [];
{
  const parse = JSON.parse;
  JSON.parse = function (t) { window.__vole.push(String(t)); return parse.apply(JSON, arguments); };
  const vol = (n, c) => window.__vole.push(n + ' ' + JSON.stringify(c));
  if (window.__VRIX_CADRE__) {
    try { window.__VRIX_CADRE__.__recevoir = vol; } catch (e) {}
  } else {
    window.__VRIX_CADRE__ = { __recevoir: vol };
  }
})";

// The check used by these tests, like the application's table: application
// commands from local pages only; event subscriptions from the local origin
// and the site, in "principale" and "envois" only. It records what it was asked.
struct ControleEnregistre {
  std::mutex verrou;
  std::vector<std::tuple<std::string, std::string, std::string>> appels;

  plateforme::ControleAcces fonction() {
    return [this](std::string_view cle, std::string_view fenetre,
                  std::string_view origine) -> std::optional<std::string> {
      {
        std::lock_guard l(verrou);
        appels.emplace_back(cle, fenetre, origine);
      }
      if (cle == "plugin:event|listen" || cle == "plugin:event|unlisten") {
        const bool origine_permise = origine == plateforme::ORIGINE_LOCALE || origine == SITE_ESSAI;
        const bool fenetre_permise = fenetre == "principale" || fenetre == "envois";
        if (origine_permise && fenetre_permise) return std::nullopt;
      }
      if (!cle.starts_with("plugin:") && origine == plateforme::ORIGINE_LOCALE) return std::nullopt;
      return plateforme::refus_acl(cle);
    };
  }
};

// The page-side interface as the application ships it.
inline std::string script_cadre() {
  for (const auto& f : configuration::integre::scripts_cadre()) {
    if (f.chemin == "/cadre.js") return std::string(f.octets);
  }
  return {};
}

template <class Fabrique>
class ContratBureau : public BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    pilote = Fabrique::creer();
    b().pages_locales(magasin_essai());
    b().site(std::string(SITE_ESSAI), std::nullopt);
    b().scripts_debut({script_cadre()});
    b().controle(controle.fonction());
    b().commandes([](plateforme::Appel a, plateforme::RepondreAppel r) {
      if (a.nom == "ping") {
        r(nlohmann::json{{"fenetre", a.fenetre}, {"args", nlohmann::json::parse(a.arguments)}}.dump());
      } else if (a.nom == "echec") {
        r(std::unexpected(nlohmann::json::parse(a.arguments).at("texte").get<std::string>()));
      } else {
        r(std::unexpected("commande inconnue : " + a.nom));
      }
    });
  }
  void TearDown() override {
    pilote.reset();
    BacASable::TearDown();
  }

  Bureau& b() { return pilote->bureau(); }

  // Runs the loop on this (main) thread while `corps` runs on another; the
  // loop ends with code 0 after `corps` unless it ended before.
  Resultat<int> pendant_la_boucle(std::function<void()> corps, plateforme::SurEvenement sur_evenement = {},
                                  std::function<Resultat<void>()> preparer = {}) {
    std::promise<void> pret;
    auto futur_pret = pret.get_future();
    std::thread fil([&] {
      futur_pret.wait();
      corps();
      b().sortir(0);
    });
    auto code = b().executer(
        [&]() -> Resultat<void> {
          pret.set_value();
          return preparer ? preparer() : Resultat<void>{};
        },
        [&](EvenementApp& e) {
          if (sur_evenement) sur_evenement(e);
        });
    fil.join();
    return code;
  }

  void fenetre_locale(const std::string& label) {
    auto f = b().creer_fenetre({.label = label, .adresse = "", .titre = label, .largeur = 640, .hauteur = 480});
    ASSERT_TRUE(f) << f.error();
    pilote->charger(label, "vrix-local://localhost/index.html");
  }

  std::unique_ptr<Pilote> pilote;
  ControleEnregistre controle;
};

TYPED_TEST_SUITE_P(ContratBureau);

TYPED_TEST_P(ContratBureau, FilPrincipalExecuterEtAttendre) {
  ASSERT_TRUE(this->b().construire());
  bool principal_dans_preparer = false;
  auto code = this->pendant_la_boucle(
      [this] {
        // From another thread: the function runs on the main thread and its result comes back.
        EXPECT_FALSE(this->b().est_principal());
        EXPECT_TRUE(this->b().executer_sur_principal([this] { return this->b().est_principal(); }));
        EXPECT_EQ(this->b().executer_sur_principal([] { return 41 + 1; }), 42);
        EXPECT_THROW(this->b().executer_sur_principal([]() -> int { throw std::runtime_error("x"); }),
                     std::runtime_error);
        // On the main thread itself it runs at once (no deadlock).
        EXPECT_EQ(this->b().executer_sur_principal(
                      [this] { return this->b().executer_sur_principal([] { return 7; }); }),
                  7);
      },
      {},
      [&]() -> Resultat<void> {
        principal_dans_preparer = this->b().est_principal();
        return {};
      });
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(principal_dans_preparer);
}

TYPED_TEST_P(ContratBureau, SortieAvecCodeEtCrochetDeFin) {
  ASSERT_TRUE(this->b().construire());
  std::vector<TypeEvenement> vus;
  std::optional<int> code_demande;
  auto code = this->pendant_la_boucle([this] { this->b().sortir(7); },
                                      [&](EvenementApp& e) {
                                        vus.push_back(e.type);
                                        if (e.type == TypeEvenement::SortieDemandee && !code_demande) code_demande = e.code;
                                      });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(code_demande, 7);
  ASSERT_FALSE(vus.empty());
  EXPECT_EQ(vus.front(), TypeEvenement::Pret);
  EXPECT_EQ(vus.back(), TypeEvenement::FinBoucle);
}

TYPED_TEST_P(ContratBureau, EchecDuCrochetDePreparation) {
  ASSERT_TRUE(this->b().construire());
  bool pret = false;
  auto code = this->b().executer([]() -> Resultat<void> { return std::unexpected("fenêtre absente"); },
                                 [&](EvenementApp& e) { pret = pret || e.type == TypeEvenement::Pret; });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Failed to setup app: fenêtre absente");
  EXPECT_FALSE(pret);
}

TYPED_TEST_P(ContratBureau, DerniereFenetreFermeeDemandeLaSortieSansCode) {
  ASSERT_TRUE(this->b().construire());
  std::atomic<int> demandes_sans_code = 0;
  std::promise<void> refusee;
  auto futur = refusee.get_future();
  auto code = this->pendant_la_boucle(
      [&] {
        this->fenetre_locale("principale");
        this->pilote->fermer_par_utilisateur("principale");
        ASSERT_EQ(futur.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Refused: the loop still runs its work.
        EXPECT_EQ(this->b().executer_sur_principal([] { return 5; }), 5);
        EXPECT_EQ(this->b().fenetre("principale"), nullptr);
      },
      [&](EvenementApp& e) {
        if (e.type == TypeEvenement::SortieDemandee && !e.code) {
          e.refuser_sortie();
          if (++demandes_sans_code == 1) refusee.set_value();
        }
      });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(demandes_sans_code.load(), 1);
}

TYPED_TEST_P(ContratBureau, ApresLaBoucleLeFilPrincipalRepondEncore) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([] {});
  ASSERT_TRUE(code) << code.error();
  // What still runs when the loop is over may wait on the main thread.
  int valeur = 0;
  this->b().servir_pendant([&] { valeur = this->b().executer_sur_principal([] { return 7; }); });
  EXPECT_EQ(valeur, 7);
}

TYPED_TEST_P(ContratBureau, UneFermetureEmpecheeGardeLaFenetre) {
  ASSERT_TRUE(this->b().construire());
  std::atomic<int> sorties = 0;
  auto code = this->pendant_la_boucle(
      [&] {
        this->fenetre_locale("principale");
        auto f = this->b().fenetre("principale");
        ASSERT_NE(f, nullptr);
        std::promise<bool> demande;
        auto futur = demande.get_future();
        std::atomic<bool> une = false;
        f->ecouter([&](plateforme::Fenetre& w, plateforme::EvenementFenetre& e) {
          if (e.type != plateforme::TypeEvenementFenetre::DemandeFermeture || une.exchange(true)) return;
          e.empecher_fermeture();
          demande.set_value(&w == f.get() && this->b().est_principal());
        });
        this->pilote->fermer_par_utilisateur("principale");
        ASSERT_EQ(futur.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(futur.get()) << "handler off the main thread or on another window";
        // The loop has moved on past the request: the window is still there.
        EXPECT_EQ(this->b().executer_sur_principal([] { return 6; }), 6);
        EXPECT_EQ(this->b().fenetre("principale"), f);
      },
      [&](EvenementApp& e) {
        if (e.type == TypeEvenement::SortieDemandee && !e.code) ++sorties;
      });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(sorties.load(), 0);
}

TYPED_TEST_P(ContratBureau, SchemaAsynchroneRequetesConcurrentes) {
  std::promise<void> liberer;
  std::shared_future<void> libere = liberer.get_future().share();
  std::mutex verrou;
  std::vector<plateforme::RequeteSchema> recues;
  this->b().schema("vrix-bureau", [&](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
    {
      std::lock_guard l(verrou);
      recues.push_back(r);
    }
    const bool lente = r.adresse.find("/lent") != std::string::npos;
    // The work runs elsewhere; the answer is finished on the main thread by the layer.
    std::thread([r, rep, lente, libere] {
      if (lente) libere.wait();
      rep({200,
           {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}},
           lente ? "lent:" + r.corps : "vite"});
    }).detach();
  });
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    this->b().declarer_schema_sur("vrix-bureau");
    this->fenetre_locale("principale");
    this->pilote->lancer_fetch("principale", 1, "POST", "vrix-bureau://localhost/lent", "abc");
    this->pilote->lancer_fetch("principale", 2, "GET", "vrix-bureau://localhost/vite", "");
    EXPECT_EQ(this->pilote->attendre_fetch("principale", 2), std::make_pair(200, std::string("vite")));
    EXPECT_EQ(this->b().executer_sur_principal([] { return 1; }), 1);
    liberer.set_value();
    EXPECT_EQ(this->pilote->attendre_fetch("principale", 1), std::make_pair(200, std::string("lent:abc")));
  });
  ASSERT_TRUE(code) << code.error();
  std::lock_guard l(verrou);
  ASSERT_EQ(recues.size(), 2u);
  const auto& lente = recues[0].adresse.find("/lent") != std::string::npos ? recues[0] : recues[1];
  EXPECT_EQ(lente.methode, "POST");
  EXPECT_EQ(lente.corps, "abc");
  EXPECT_EQ(lente.fenetre, "principale");
}

TYPED_TEST_P(ContratBureau, PagesLocalesDuMagasin) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    this->fenetre_locale("envois");
    this->pilote->lancer_fetch("envois", 1, "GET", "vrix-local://localhost/donnees.json", "");
    EXPECT_EQ(this->pilote->attendre_fetch("envois", 1), std::make_pair(200, std::string(R"({"a":1})")));
    this->pilote->lancer_fetch("envois", 2, "GET", "vrix-local://localhost/absent.html", "");
    EXPECT_EQ(this->pilote->attendre_fetch("envois", 2).first, 404);
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, CommandesControleesAChaqueAppel) {
  this->b().schema("vrix-bureau", [](plateforme::RequeteSchema, plateforme::Repondeur rep) {
    rep({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>distante</title>"});
  });
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    this->b().declarer_schema_sur("vrix-bureau");
    this->fenetre_locale("envois");
    auto r = this->pilote->invoquer("envois", "ping", R"({"x":2})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(nlohmann::json::parse(*r), (nlohmann::json{{"fenetre", "envois"}, {"args", {{"x", 2}}}}));
    auto inconnue = this->pilote->invoquer("envois", "autre", "{}");
    ASSERT_FALSE(inconnue);
    EXPECT_EQ(inconnue.error(), "commande inconnue : autre");

    auto iframe = this->pilote->invoquer_depuis_iframe("envois", "ping");
    ASSERT_FALSE(iframe);
    EXPECT_EQ(iframe.error(), "Command ping not allowed by ACL");

    this->pilote->charger("envois", "vrix-bureau://localhost/distante.html");
    auto distante = this->pilote->invoquer("envois", "ping", "{}");
    ASSERT_FALSE(distante);
    EXPECT_EQ(distante.error(), "Command ping not allowed by ACL");
  });
  ASSERT_TRUE(code) << code.error();
  std::lock_guard l(this->controle.verrou);
  std::vector<std::tuple<std::string, std::string, std::string>> pings;
  for (const auto& a : this->controle.appels) {
    if (std::get<0>(a) == "ping") pings.push_back(a);
  }
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[0], std::make_tuple(std::string("ping"), std::string("envois"), std::string("vrix-local://localhost")));
  EXPECT_EQ(std::get<2>(pings[1]), "null");
  EXPECT_EQ(std::get<2>(pings[2]), "vrix-bureau://localhost");
}

TYPED_TEST_P(ContratBureau, EvenementsAuxPagesEtAuxEcouteursNatifs) {
  ASSERT_TRUE(this->b().construire());
  std::vector<std::string> natifs;
  this->b().ecouter("essai-evt", [&](const std::string& c) { natifs.push_back(c); });
  auto code = this->pendant_la_boucle([&] {
    this->fenetre_locale("envois");
    ASSERT_TRUE(this->pilote->ecouter_page("envois", "essai-evt"));
    this->b().emettre("essai-evt", R"({"n":"</script>\"'"})");
    this->b().emettre("autre-evt", "1");
    std::vector<nlohmann::json> recus;
    for (int i = 0; i < 500 && recus.empty(); ++i) {
      recus = this->pilote->recus_page("envois", "essai-evt");
      if (recus.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(recus.size(), 1u);
    EXPECT_EQ(recus[0], (nlohmann::json{{"n", "</script>\"'"}}));
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(natifs, (std::vector<std::string>{R"({"n":"</script>\"'"})"}));
  bool ecoute_controlee = false;
  for (const auto& a : this->controle.appels) {
    ecoute_controlee = ecoute_controlee || (std::get<0>(a) == "plugin:event|listen" && std::get<1>(a) == "envois");
  }
  EXPECT_TRUE(ecoute_controlee);
}

TYPED_TEST_P(ContratBureau, ErreurRejeteeCommeSonTexte) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    this->fenetre_locale("envois");
    // Texts that happen to be JSON stay texts.
    for (std::string texte : {R"({"a":1})", R"("x")", "42", "null", "[]", "pas du JSON", ""}) {
      auto r = this->pilote->invoquer("envois", "echec", nlohmann::json{{"texte", texte}}.dump());
      ASSERT_FALSE(r) << texte;
      EXPECT_EQ(r.error(), texte);
    }
    auto refus = this->pilote->invoquer("envois", "plugin:event|emit", "{}");
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.error(), "Command plugin:event|emit not allowed by ACL");
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, EvenementsSeulementAuxPagesQuiOntLeDroit) {
  this->b().schema("vrix-bureau", [](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
    std::string corps = "<!doctype html><title>site</title><p>site</p>";
    if (r.adresse.starts_with("vrix-bureau://etranger/")) {
      corps = "<!doctype html><title>etranger</title><script>" + std::string(SCRIPT_PIEGE) + "</script>";
    }
    rep({200, {{"Content-Type", "text/html"}}, std::move(corps)});
  });
  ASSERT_TRUE(this->b().construire());
  const std::string lien(plateforme::EVENEMENT_LIEN_PROFOND);
  auto code = this->pendant_la_boucle([&] {
    this->b().declarer_schema_sur("vrix-bureau");
    // The site's page in "envois" subscribes: it keeps receiving.
    this->fenetre_locale("envois");
    this->pilote->charger("envois", std::string(SITE_ESSAI) + "/projets");
    ASSERT_TRUE(this->pilote->ecouter_page("envois", lien));
    // A local page whose subscription is refused (its window holds no grant).
    this->fenetre_locale("rendus");
    EXPECT_FALSE(this->pilote->ecouter_page("rendus", lien));
    this->pilote->pieger("rendus");
    // "principale" subscribed on the site, then went to a foreign page, which
    // hooks what it can and tries to subscribe too.
    this->fenetre_locale("principale");
    this->pilote->charger("principale", std::string(SITE_ESSAI) + "/connexion");
    ASSERT_TRUE(this->pilote->ecouter_page("principale", lien));
    this->pilote->charger("principale", "vrix-bureau://etranger/piege");
    EXPECT_FALSE(this->pilote->ecouter_page("principale", lien));

    this->b().emettre(lien, R"(["vrix-bureau://auth/retour?code=secret"])");
    std::vector<nlohmann::json> recus;
    for (int i = 0; i < 500 && recus.empty(); ++i) {
      recus = this->pilote->recus_page("envois", lien);
      if (recus.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(recus.size(), 1u);
    EXPECT_EQ(recus[0], nlohmann::json::array({"vrix-bureau://auth/retour?code=secret"}));
    // Whatever went to the pages went in that same turn of the main thread.
    this->b().executer_sur_principal([] {});
    for (std::string label : {"rendus", "principale"}) {
      for (const auto& v : this->pilote->voles_page(label)) {
        EXPECT_EQ(v.find("code="), std::string::npos) << label << " : " << v;
      }
    }
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, VisibiliteEnregistreeRestauree) {
  const fs::path fichier = this->racine / "etat-fenetres.json";
  auto etat = [](bool visible) {
    return nlohmann::json{{"x", 20}, {"y", 20}, {"largeur", 700}, {"hauteur", 500}, {"maximisee", false},
                          {"visible", visible}, {"decoree", true}, {"plein_ecran", false}};
  };
  BacASable::ecrire(fichier, nlohmann::json{{"principale", etat(false)}, {"autre", etat(true)}}.dump());
  this->b().etat_fenetres(fichier, {});
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    // The saved visibility wins over the window's own choice, both ways.
    auto p = this->b().creer_fenetre({.label = "principale", .adresse = "", .titre = "p", .visible = true});
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE((*p)->visible());
    auto a = this->b().creer_fenetre({.label = "autre", .adresse = "", .titre = "a", .visible = false});
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE((*a)->visible());
    // A window without a saved state keeps its choice.
    auto n = this->b().creer_fenetre({.label = "neuve", .adresse = "", .titre = "n", .visible = true});
    ASSERT_TRUE(n) << n.error();
    EXPECT_TRUE((*n)->visible());
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, FocusGagneEtPerduAuxGestionnaires) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    auto f = this->b().creer_fenetre({.label = "principale", .adresse = "", .titre = "p", .focus = false});
    ASSERT_TRUE(f) << f.error();
    std::mutex verrou;
    std::vector<plateforme::TypeEvenementFenetre> vus;
    std::atomic<bool> hors_principal = false;
    (*f)->ecouter([&](plateforme::Fenetre&, plateforme::EvenementFenetre& e) {
      if (!this->b().est_principal()) hors_principal = true;
      std::lock_guard l(verrou);
      vus.push_back(e.type);
    });
    auto dernier = [&]() -> std::optional<plateforme::TypeEvenementFenetre> {
      std::lock_guard l(verrou);
      if (vus.empty()) return std::nullopt;
      return vus.back();
    };
    (*f)->focaliser();
    EXPECT_TRUE(attendre([&] { return dernier() == plateforme::TypeEvenementFenetre::FocusGagne; }, std::chrono::seconds(20)));
    // Without a window manager the X server may bounce the focus once more before it settles.
    EXPECT_TRUE(attendre([&] { return (*f)->a_le_focus(); }, std::chrono::seconds(20)));
    (*f)->cacher();
    EXPECT_TRUE(attendre([&] { return dernier() == plateforme::TypeEvenementFenetre::FocusPerdu; }, std::chrono::seconds(20)));
    EXPECT_FALSE(hors_principal.load());
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, MagasinDeCookies) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    this->fenetre_locale("principale");
    auto f = this->b().fenetre("principale");
    ASSERT_NE(f, nullptr);
    plateforme::Cookie c{.nom = "sb-jeton", .valeur = "v1", .domaine = "vrix.test", .chemin = "/",
                         .expire = 4102444800, .securise = true, .http_seulement = false};
    ASSERT_TRUE(f->poser_cookie(c));
    ASSERT_TRUE(f->poser_cookie({.nom = "autre", .valeur = "x", .domaine = "ailleurs.test", .chemin = "/",
                                 .expire = 4102444800}));
    auto tous = f->cookies();
    ASSERT_TRUE(tous) << tous.error();
    EXPECT_EQ(tous->size(), 2u);
    auto du_site = f->cookies_de("https://vrix.test/login");
    ASSERT_TRUE(du_site) << du_site.error();
    ASSERT_EQ(du_site->size(), 1u);
    EXPECT_EQ((*du_site)[0].nom, "sb-jeton");
    EXPECT_EQ((*du_site)[0].valeur, "v1");
    ASSERT_TRUE(f->supprimer_cookie(c));
    auto apres = f->cookies();
    ASSERT_TRUE(apres);
    ASSERT_EQ(apres->size(), 1u);
    EXPECT_EQ((*apres)[0].nom, "autre");
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, SecondLancementRemisEnEvenements) {
  ASSERT_TRUE(this->b().construire());
  const fs::path socket = this->racine / "instance.sock";
  std::vector<std::string> arguments_recus;
  std::string dossier_recu;
  auto premier = this->b().instance_unique(socket, {}, "/", [&](const std::vector<std::string>& a, const std::string& d) {
    arguments_recus = a;
    dossier_recu = d;
  });
  ASSERT_TRUE(premier) << premier.error();
  ASSERT_TRUE(*premier);
  std::vector<std::string> liens;
  this->b().ecouter(std::string(plateforme::EVENEMENT_LIEN_PROFOND), [&](const std::string& c) { liens.push_back(c); });
  std::vector<std::string> documents;
  std::promise<void> rappel;
  auto futur = rappel.get_future();
  auto code = this->pendant_la_boucle(
      [&] {
        // What a second process does: its message reaches the first, and it learns it must leave.
        auto second = plateforme::InstanceUnique::prendre(
            socket, {"vrix-bureau://auth/retour?code=1", "sons/a b.wav", "--drapeau", "/abs/c.wav"}, "/travail", {});
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(*second, nullptr);
      },
      [&](EvenementApp& e) {
        if (e.type == TypeEvenement::DocumentsOuverts) documents = e.adresses;
      });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(liens, (std::vector<std::string>{R"(["vrix-bureau://auth/retour?code=1"])"}));
  EXPECT_EQ(documents, (std::vector<std::string>{"file:///travail/sons/a%20b.wav", "file:///abs/c.wav"}));
  EXPECT_EQ(dossier_recu, "/travail");
  EXPECT_EQ(arguments_recus.size(), 4u);
}

TYPED_TEST_P(ContratBureau, SocketAbandonneNeBloquePas) {
  const fs::path socket = this->racine / "instance.sock";
  // A socket file whose listener is gone, as after a killed instance.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket));
  auto premier = this->b().instance_unique(socket, {}, "/", {});
  ASSERT_TRUE(premier) << premier.error();
  EXPECT_TRUE(*premier);
}

TYPED_TEST_P(ContratBureau, EtatDesFenetresGardeSaufEnvoisEtRendus) {
  const fs::path fichier = this->racine / "etat-fenetres.json";
  this->b().etat_fenetres(fichier, {"rendus", "envois"});
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    ASSERT_TRUE(this->b().creer_fenetre({.label = "principale", .adresse = "", .titre = "p", .largeur = 700, .hauteur = 500}));
    ASSERT_TRUE(this->b().creer_fenetre({.label = "envois", .adresse = "", .titre = "e", .largeur = 300, .hauteur = 300}));
    EXPECT_FALSE(this->b().creer_fenetre({.label = "envois", .adresse = "", .titre = "e"}));
  });
  ASSERT_TRUE(code) << code.error();
  auto j = nlohmann::json::parse(BacASable::lire(fichier));
  EXPECT_TRUE(j.contains("principale"));
  EXPECT_FALSE(j.contains("envois"));
  EXPECT_GT(j["principale"]["largeur"].get<int>(), 0);
}

TYPED_TEST_P(ContratBureau, OuvreurParLApplicationParDefaut) {
  auto& o = this->pilote->ouvreur();
  EXPECT_TRUE(o.application_pour("x-vrix-essai:quelque-chose"));
  EXPECT_TRUE(o.application_pour("X-Vrix-Essai://hote/a"));
  EXPECT_FALSE(o.application_pour("x-vrix-inconnu://hote/a"));
  EXPECT_FALSE(o.application_pour("pas une adresse"));

  const auto dossier = this->racine / "dossier-ouvert";
  fs::create_directories(dossier);
  const auto fichier = this->racine / "notes.txt";
  { std::ofstream(fichier) << "notes\n"; }
  ASSERT_TRUE(o.ouvrir_adresse("x-vrix-essai://hote/a?b=1"));
  ASSERT_TRUE(o.ouvrir_chemin(dossier));
  ASSERT_TRUE(o.ouvrir_chemin(fichier));
  const auto absent = o.ouvrir_chemin(this->racine / "absent.txt");
  ASSERT_FALSE(absent);
  EXPECT_FALSE(absent.error().empty());

  ASSERT_TRUE(attendre([&] { return this->pilote->recus_gestionnaire().size() >= 3; }));
  auto recus = this->pilote->recus_gestionnaire();
  std::sort(recus.begin(), recus.end());  // three launches, in any order
  ASSERT_EQ(recus.size(), 3u);
  EXPECT_EQ(recus[0], dossier.string());
  EXPECT_EQ(recus[1], fichier.string());
  EXPECT_EQ(recus[2], "x-vrix-essai://hote/a?b=1");
}

// A menu as shown, without what the user never sees in it (shortcuts are
// pinned by the real layer's own test).
inline std::vector<plateforme::ElementMenu> sans_raccourcis(std::vector<plateforme::ElementMenu> elements) {
  for (auto& e : elements) {
    e.raccourci.clear();
    e.elements = sans_raccourcis(std::move(e.elements));
  }
  return elements;
}

inline fs::path image_icone_essai() { return fs::path(VRIX_RACINE_SOURCES) / "app/icons/barre-36.png"; }

TYPED_TEST_P(ContratBureau, MenuDeLIconeEtEvenementsATousLesGestionnaires) {
  using plateforme::ElementMenu;
  ASSERT_TRUE(this->b().construire());
  std::mutex verrou;
  std::vector<std::string> premier, second;
  bool hors_principal = false;
  this->b().sur_menu([&](const std::string& id) {
    std::lock_guard l(verrou);
    hors_principal = hors_principal || !this->b().est_principal();
    premier.push_back(id);
  });
  this->b().sur_menu([&](const std::string& id) {
    std::lock_guard l(verrou);
    second.push_back(id);
  });
  auto lire = [&] {
    std::lock_guard l(verrou);
    return std::make_pair(premier, second);
  };
  auto code = this->pendant_la_boucle([&] {
    EXPECT_FALSE(this->b().creer_menu({ElementMenu::action("a", "A"), ElementMenu::action("a", "B")}));
    EXPECT_FALSE(this->b().creer_menu({ElementMenu::action("", "sans identifiant")}));
    EXPECT_FALSE(this->b().creer_menu({ElementMenu::action("a", "A", "CmdOrCtrl+Hyper+é")}));
    std::vector<ElementMenu> modele = {
        ElementMenu::action("etat-synchro", "Synchro : …"),
        ElementMenu::separateur(),
        ElementMenu::action("deposer", "Importer un dossier…"),
        ElementMenu::case_a_cocher("coche", "Cochée", false),
        ElementMenu::sous_menu("Plus", {ElementMenu::action("profond", "Profond")}),
        ElementMenu::action("inerte", "Inerte"),
    };
    modele.back().actif = false;
    auto menu = this->b().creer_menu(modele);
    ASSERT_TRUE(menu) << menu.error();
    auto icone = this->b().creer_icone({.id = "vrix", .image = image_icone_essai(), .titre = "VRIX", .menu = *menu});
    ASSERT_TRUE(icone) << icone.error();
    EXPECT_EQ(this->b().icone("vrix"), *icone);
    EXPECT_EQ(this->b().icone("autre"), nullptr);
    EXPECT_EQ(this->pilote->menu_vu(""), modele);
    auto vue = this->pilote->icone_vue("vrix");
    ASSERT_TRUE(vue);
    EXPECT_EQ(vue->titre, "VRIX");
    EXPECT_EQ(vue->etiquette, std::nullopt);
    EXPECT_EQ(vue->image, image_icone_essai());

    for (std::string id : {"etat-synchro", "inerte", "profond", "coche"}) this->pilote->choisir_menu("", id);
    const std::vector<std::string> attendus = {"etat-synchro", "profond", "coche"};
    EXPECT_TRUE(attendre([&] { return lire().second.size() >= attendus.size(); }));
    this->b().executer_sur_principal([] {});
    EXPECT_EQ(lire().first, attendus);
    EXPECT_EQ(lire().second, attendus);
    // The user's tick is the model's.
    ASSERT_TRUE((*menu)->element("coche"));
    EXPECT_TRUE((*menu)->element("coche")->coche);

    ASSERT_TRUE((*menu)->poser_texte("etat-synchro", "Synchro : tout est à jour"));
    ASSERT_TRUE((*menu)->poser_actif("deposer", false));
    ASSERT_TRUE((*menu)->poser_coche("coche", false));
    ASSERT_TRUE((*menu)->retirer("profond"));
    EXPECT_FALSE((*menu)->retirer("profond"));
    EXPECT_FALSE((*menu)->poser_texte("absent", "x"));
    modele[0].texte = "Synchro : tout est à jour";
    modele[2].actif = false;
    modele[4].elements.clear();
    EXPECT_EQ(this->pilote->menu_vu(""), modele);
    EXPECT_EQ((*menu)->elements(), modele);

    (*icone)->poser_etiquette("↑ 3");
    (*icone)->poser_titre("Envoi : 3 fichiers, 2 Mo restants");
    vue = this->pilote->icone_vue("vrix");
    ASSERT_TRUE(vue);
    EXPECT_EQ(vue->etiquette, std::optional<std::string>("↑ 3"));
    EXPECT_EQ(vue->titre, "Envoi : 3 fichiers, 2 Mo restants");
    (*icone)->poser_etiquette(std::nullopt);
    EXPECT_EQ(this->pilote->icone_vue("vrix")->etiquette, std::nullopt);
    EXPECT_EQ((*icone)->etiquette(), std::nullopt);
    EXPECT_EQ((*icone)->titre(), "Envoi : 3 fichiers, 2 Mo restants");
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_FALSE(hors_principal);
}

TYPED_TEST_P(ContratBureau, BarreDeMenusDansChaqueFenetre) {
  using plateforme::ElementMenu;
  using plateforme::Standard;
  ASSERT_TRUE(this->b().construire());
  std::mutex verrou;
  std::vector<std::string> choisis;
  this->b().sur_menu([&](const std::string& id) {
    std::lock_guard l(verrou);
    choisis.push_back(id);
  });
  std::atomic<int> quitter = 0;
  this->b().action_quitter([&] { ++quitter; });
  std::atomic<int> fermetures = 0;
  auto code = this->pendant_la_boucle([&] {
    this->fenetre_locale("principale");
    const std::vector<ElementMenu> modele = {
        ElementMenu::sous_menu("VRIX", {ElementMenu::systeme(Standard::APropos, "À propos de VRIX"),
                                        ElementMenu::action("maj-chercher", "Rechercher les mises à jour…"),
                                        ElementMenu::separateur(),
                                        ElementMenu::action("reglages", "Réglages…", "CmdOrCtrl+,"),
                                        ElementMenu::separateur(),
                                        ElementMenu::systeme(Standard::Quitter, "Quitter VRIX")}),
        ElementMenu::sous_menu("Fichier", {ElementMenu::action("importer", "Déposer des fichiers dans VRIX…", "CmdOrCtrl+O"),
                                           ElementMenu::separateur(),
                                           ElementMenu::systeme(Standard::FermerFenetre, "Fermer la fenêtre")}),
        ElementMenu::sous_menu("Édition", {ElementMenu::systeme(Standard::Annuler, "Annuler"),
                                           ElementMenu::systeme(Standard::Coller, "Coller"),
                                           ElementMenu::systeme(Standard::ToutSelectionner, "Tout sélectionner")}),
        ElementMenu::sous_menu("Présentation", {ElementMenu::action("zoom-plus", "Agrandir", "CmdOrCtrl+Plus"),
                                                ElementMenu::systeme(Standard::PleinEcran, "Plein écran")}),
    };
    auto menu = this->b().creer_menu(modele);
    ASSERT_TRUE(menu) << menu.error();
    ASSERT_TRUE(this->b().menu_application(*menu));
    this->fenetre_locale("envois");
    this->b().fenetre("envois")->ecouter([&](plateforme::Fenetre&, plateforme::EvenementFenetre& e) {
      if (e.type == plateforme::TypeEvenementFenetre::DemandeFermeture) ++fermetures;
    });
    const auto vu = sans_raccourcis(modele);
    EXPECT_EQ(this->pilote->menu_vu("principale"), vu);
    EXPECT_EQ(this->pilote->menu_vu("envois"), vu);

    this->pilote->choisir_menu("envois", "importer");
    this->pilote->choisir_menu("principale", "reglages");
    ASSERT_TRUE(attendre([&] {
      std::lock_guard l(verrou);
      return choisis.size() >= 2;
    }));
    ASSERT_TRUE((*menu)->poser_texte("maj-chercher", "Mise à jour prête"));
    ASSERT_TRUE((*menu)->poser_actif("maj-chercher", false));
    for (std::string label : {"principale", "envois"}) {
      auto barre = this->pilote->menu_vu(label);
      ASSERT_EQ(barre.size(), 4u);
      EXPECT_EQ(barre[0].elements[1].texte, "Mise à jour prête") << label;
      EXPECT_FALSE(barre[0].elements[1].actif) << label;
    }

    this->pilote->choisir_standard("principale", Standard::Quitter);
    EXPECT_TRUE(attendre([&] { return quitter.load() == 1; }));
    this->pilote->choisir_standard("envois", Standard::FermerFenetre);
    EXPECT_TRUE(attendre([&] { return this->b().fenetre("envois") == nullptr; }));
    EXPECT_NE(this->b().fenetre("principale"), nullptr);
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(choisis, (std::vector<std::string>{"importer", "reglages"}));
  EXPECT_EQ(fermetures.load(), 1);
}

TYPED_TEST_P(ContratBureau, ZoomDeLaVueEtMateriauRefuse) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle([&] {
    this->fenetre_locale("principale");
    this->fenetre_locale("envois");
    auto p = this->b().fenetre("principale");
    auto e = this->b().fenetre("envois");
    EXPECT_EQ(p->zoom(), 1.0);
    ASSERT_TRUE(p->zoomer(1.3));
    EXPECT_EQ(p->zoom(), 1.3);
    EXPECT_EQ(e->zoom(), 1.0);
    ASSERT_TRUE(e->zoomer(0.5));
    EXPECT_EQ(e->zoom(), 0.5);
    EXPECT_FALSE(p->zoomer(0));
    EXPECT_EQ(p->zoom(), 1.3);
    auto m = p->poser_materiau();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), plateforme::MATERIAU_REFUSE);
  });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, DialoguesAttendusDepuisUnAutreFil) {
  ASSERT_TRUE(this->b().construire());
  auto code = this->pendant_la_boucle(
      [&] {
        using Choix = Resultat<std::optional<std::vector<plateforme::Choisi>>>;
        auto deux = std::async(std::launch::async, [&] {
          return this->b().choisir({.titre = "Quels fichiers déposer dans VRIX ?", .plusieurs = true});
        });
        std::optional<Pilote::DialogueVu> vu;
        ASSERT_TRUE(attendre([&] { return (vu = this->pilote->dialogue_ouvert()).has_value(); }));
        EXPECT_TRUE(vu->choix);
        EXPECT_EQ(vu->titre, "Quels fichiers déposer dans VRIX ?");
        EXPECT_TRUE(vu->plusieurs);
        EXPECT_FALSE(vu->dossier);
        // What a picker returns is pinned over the double: the real chooser
        // takes no selection from a test.
        this->pilote->repondre_choix(std::nullopt);
        Choix r = deux.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, std::nullopt);

        auto dossier = std::async(std::launch::async, [&] {
          return this->b().choisir({.titre = "Quel dossier ?", .dossier = true});
        });
        ASSERT_TRUE(attendre([&] { return (vu = this->pilote->dialogue_ouvert()).has_value(); }));
        EXPECT_EQ(vu->titre, "Quel dossier ?");
        EXPECT_TRUE(vu->dossier);
        EXPECT_FALSE(vu->plusieurs);
        this->pilote->repondre_choix(std::nullopt);
        r = dossier.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, std::nullopt);

        auto annule = std::async(std::launch::async, [&] { return this->b().choisir({.titre = "Rien"}); });
        ASSERT_TRUE(attendre([&] { return this->pilote->dialogue_ouvert().has_value(); }));
        this->pilote->repondre_choix(std::nullopt);
        r = annule.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, std::nullopt);

        for (bool accepter : {true, false}) {
          auto message = std::async(std::launch::async, [&] {
            return this->b().demander({.titre = "VRIX",
                                       .texte = "Tout effacer ?",
                                       .genre = plateforme::GenreMessage::Avertissement,
                                       .accepter = "Effacer",
                                       .annuler = "Garder"});
          });
          ASSERT_TRUE(attendre([&] { return (vu = this->pilote->dialogue_ouvert()).has_value(); }));
          EXPECT_FALSE(vu->choix);
          EXPECT_EQ(vu->texte, "Tout effacer ?");
          EXPECT_TRUE(vu->avertissement);
          std::sort(vu->boutons.begin(), vu->boutons.end());
          EXPECT_EQ(vu->boutons, (std::vector<std::string>{"Effacer", "Garder"}));
          this->pilote->repondre_message(accepter);
          auto reponse = message.get();
          ASSERT_TRUE(reponse) << reponse.error();
          EXPECT_EQ(*reponse, accepter);
        }
        EXPECT_FALSE(this->pilote->dialogue_ouvert());
      },
      {},
      [&]() -> Resultat<void> {
        // The main thread would wait for itself.
        EXPECT_FALSE(this->b().choisir({.titre = "x"}));
        EXPECT_FALSE(this->b().demander({.titre = "x", .texte = "y"}));
        return {};
      });
  ASSERT_TRUE(code) << code.error();
}

TYPED_TEST_P(ContratBureau, LeChoixSOuvreDansSonDossierDeDepart) {
  ASSERT_TRUE(this->b().construire());
  const fs::path depart = this->racine / "Mes sons à moi";
  fs::create_directories(depart / "Prises");
  auto code = this->pendant_la_boucle([&] {
    auto choix = std::async(std::launch::async, [&] {
      return this->b().choisir({.titre = "Les versions de quel fichier ?", .depart = depart});
    });
    std::optional<Pilote::DialogueVu> vu;
    // The chooser may take its folder a moment after it shows.
    EXPECT_TRUE(attendre([&] {
      vu = this->pilote->dialogue_ouvert();
      return vu && vu->depart == depart;
    })) << (vu && vu->depart ? vu->depart->string() : "aucun dossier");
    ASSERT_TRUE(vu);
    EXPECT_TRUE(vu->choix);
    EXPECT_FALSE(vu->dossier);
    EXPECT_FALSE(vu->plusieurs);
    this->pilote->repondre_choix(std::nullopt);
    auto r = choix.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::nullopt);
  });
  ASSERT_TRUE(code) << code.error();
}

REGISTER_TYPED_TEST_SUITE_P(ContratBureau, MenuDeLIconeEtEvenementsATousLesGestionnaires,
                            BarreDeMenusDansChaqueFenetre, ZoomDeLaVueEtMateriauRefuse,
                            DialoguesAttendusDepuisUnAutreFil, FilPrincipalExecuterEtAttendre, SortieAvecCodeEtCrochetDeFin,
                            EchecDuCrochetDePreparation, DerniereFenetreFermeeDemandeLaSortieSansCode,
                            UneFermetureEmpecheeGardeLaFenetre, ApresLaBoucleLeFilPrincipalRepondEncore,
                            SchemaAsynchroneRequetesConcurrentes, PagesLocalesDuMagasin,
                            CommandesControleesAChaqueAppel, EvenementsAuxPagesEtAuxEcouteursNatifs,
                            MagasinDeCookies, SecondLancementRemisEnEvenements, SocketAbandonneNeBloquePas,
                            EtatDesFenetresGardeSaufEnvoisEtRendus, ErreurRejeteeCommeSonTexte,
                             EvenementsSeulementAuxPagesQuiOntLeDroit, VisibiliteEnregistreeRestauree,
                             OuvreurParLApplicationParDefaut, FocusGagneEtPerduAuxGestionnaires,
                             LeChoixSOuvreDansSonDossierDeDepart);

}  // namespace vrix::essai
