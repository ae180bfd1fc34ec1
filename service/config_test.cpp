#include "service/config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "service/json_strict.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/double/jeton.hpp"

namespace vrix::config {
namespace {

using namespace std::chrono_literals;
using essai::double_service::base64url;
using essai::double_service::Panne;
using essai::double_service::Service;
using essai::double_service::signer_jwt;

constexpr std::string_view REF = "vrixdoubleessai00001";

std::string cle_de(std::string_view ref, std::string_view role = "anon") {
  return signer_jwt({{"iss", "supabase"}, {"ref", ref}, {"role", role}}, "secret");
}

// A key whose payload is this exact JSON text.
std::string cle_brute(std::string_view charge) { return "eyJhbGciOiJIUzI1NiJ9." + base64url(charge) + ".c2ln"; }

TEST(ConfigCle, CandidatsVerifies) {
  // A payload whose base64 needs padding, written with it.
  std::string charge = R"({"ref":"vrixdoubleessai00001","role":"anon"})";
  while (base64url(charge).size() % 4 == 0) charge += ' ';
  std::string rempli = base64url(charge);
  rempli.append((4 - rempli.size() % 4) % 4, '=');

  struct Cas {
    std::string nom;
    std::string candidat;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {"clé du projet", cle_de(REF), true},
      {"charge brute", cle_brute(charge), true},
      {"charge remplie", "eyJhbGciOiJIUzI1NiJ9." + rempli + ".c2ln", false},
      {"autre référence", cle_de("autreprojet000000001"), false},
      {"référence préfixe", cle_de("vrixdoubleessai0000"), false},
      {"rôle service", cle_de(REF, "service_role"), false},
      {"rôle avec espace", cle_de(REF, "anon "), false},
      {"rôle non texte", cle_brute(R"({"ref":"vrixdoubleessai00001","role":1})"), false},
      {"ref non texte", cle_brute(R"({"ref":["vrixdoubleessai00001"],"role":"anon"})"), false},
      {"sans ref", cle_brute(R"({"role":"anon"})"), false},
      {"charge tableau", cle_brute(R"(["anon"])"), false},
      {"sans point", "eyJhbGciOiJIUzI1NiJ9", false},
      {"charge en base64 standard", "eyJ." + essai::double_service::base64(charge) + ".x", false},
  };
  for (const auto& c : cas) EXPECT_EQ(est_cle_anon(c.candidat, REF), c.attendu) << c.nom;
}

TEST(ConfigCle, CleTrouveeDansUnTexte) {
  const auto cle = cle_de(REF);
  const auto autre = cle_de("autreprojet000000001");
  struct Cas {
    std::string nom;
    std::string texte;
    std::optional<std::string> attendu;
  };
  const std::vector<Cas> cas = {
      {"entre guillemets", "createClient(\"https://x\",\"" + cle + "\")", cle},
      {"après une autre clé", "a=\"" + autre + "\",b=\"" + cle + "\"", cle},
      {"commence dans une suite refusée", "x=\"eyJ.a." + cle + "\"", cle},
      {"quatre parties", "x=\"" + cle + ".c2ln\"", std::nullopt},
      {"clé d'un autre projet seule", "\"" + autre + "\"", std::nullopt},
      {"fin du texte", "eyJ", std::nullopt},
      {"vide", "", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(trouver_cle_anon(c.texte, REF), c.attendu) << c.nom;
}

TEST(ConfigCle, MorceauxDuSite) {
  const std::string page =
      R"(<script src="/_next/static/chunks/webpack-3f1c.js" async></script>)"
      R"(<script src="/_next/static/chunks/app/login/page-8b2e.js?v=2"></script>)"
      R"(<link href="/_next/static/chunks/manifest.json">)"
      R"(<script src="/_next/static/chunks/webpack-3f1c.js"></script>)"
      R"(<script src="/_next/static/chunks/é.js"></script>)"
      R"(<script src="/_next/static/chunks/b_c-d.js.map"></script>)"
      "/_next/static/chunks/fin.js";
  EXPECT_EQ(morceaux_du_site(page), (std::vector<std::string>{"/_next/static/chunks/webpack-3f1c.js",
                                                              "/_next/static/chunks/app/login/page-8b2e.js",
                                                              "/_next/static/chunks/fin.js"}));
  EXPECT_TRUE(morceaux_du_site("<html>/_next/static/</html>").empty());
}

TEST(ConfigCle, CorpsDeLaRoute) {
  const auto cle = cle_de(REF);
  const auto autre = cle_de("autreprojet000000001");
  struct Cas {
    std::string nom;
    std::string corps;
    std::optional<std::string> attendu;
  };
  const std::vector<Cas> cas = {
      {"anonKey", R"({"url":"https://x","anonKey":")" + cle + "\"}", cle},
      {"anon_key seule", R"({"anon_key":")" + cle + "\"}", cle},
      {"anonKey d'abord", R"({"anon_key":")" + autre + R"(","anonKey":")" + cle + "\"}", cle},
      {"anonKey nombre", R"({"anonKey":12,"anon_key":")" + cle + "\"}", std::nullopt},
      {"anonKey nulle", R"({"anonKey":null,"anon_key":")" + cle + "\"}", std::nullopt},
      {"autre projet", R"({"anonKey":")" + autre + "\"}", std::nullopt},
      {"autre projet, anon_key valable", R"({"anonKey":")" + autre + R"(","anon_key":")" + cle + "\"}",
       std::nullopt},
      {"pas du JSON", "ceci n'est pas du JSON", std::nullopt},
      {"tableau", "[\"" + cle + "\"]", std::nullopt},
      {"vide", "", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(cle_de_route(c.corps, REF), c.attendu) << c.nom;
}

TEST(ConfigCle, FichierConfig) {
  EXPECT_EQ(ecrire_gardee({"ref", "cle"}), R"({"reference":"ref","cle":"cle"})");
  struct Cas {
    std::string nom;
    std::string texte;
    std::optional<std::pair<std::string, std::string>> attendu;
  };
  const std::vector<Cas> cas = {
      {"objet", R"({"reference":"r","cle":"k"})", std::pair{"r", "k"}},
      {"ordre inverse, espaces", R"( { "cle" : "k", "reference" : "r" } )", std::pair{"r", "k"}},
      {"autres clés ignorées", R"({"version":2,"reference":"r","cle":"k"})", std::pair{"r", "k"}},
      {"tableau", R"(["r","k"])", std::pair{"r", "k"}},
      {"clé répétée", R"({"reference":"r","cle":"k","reference":"s"})", std::nullopt},
      {"sans cle", R"({"reference":"r"})", std::nullopt},
      {"cle nombre", R"({"reference":"r","cle":1})", std::nullopt},
      {"tableau de trois", R"(["r","k","x"])", std::nullopt},
      {"tableau d'un", R"(["r"])", std::nullopt},
      {"tronqué", R"({"reference":"r","cle":"k")", std::nullopt},
      {"suivi d'autre chose", R"({"reference":"r","cle":"k"}x)", std::nullopt},
      {"texte", R"("r")", std::nullopt},
  };
  for (const auto& c : cas) {
    auto lu = lire_gardee(c.texte);
    ASSERT_EQ(lu.has_value(), c.attendu.has_value()) << c.nom;
    if (lu) {
      EXPECT_EQ(std::pair(lu->reference, lu->cle), *c.attendu) << c.nom;
    }
  }
  auto aller_retour = lire_gardee(ecrire_gardee({"réf \"x\"", "k"}));
  ASSERT_TRUE(aller_retour);
  EXPECT_EQ(aller_retour->reference, "réf \"x\"");
}

TEST(JsonStrict, CleRepeteeAToutNiveau) {
  EXPECT_FALSE(commun::lire_json_strict(R"({"a":{"b":1,"b":2}})"));
  EXPECT_FALSE(commun::lire_json_strict(R"([{"a":1},{"b":1,"b":1}])"));
  EXPECT_FALSE(commun::lire_json_strict(R"({"a":[1,{}],"a":2})"));
  // The same key in sibling or nested objects is not a repeat.
  auto j = commun::lire_json_strict(R"({"a":{"a":1},"b":[{"a":2},{"a":3}],"c":{"a":{"a":4}}})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["c"]["a"]["a"], 4);
  EXPECT_FALSE(commun::lire_json_strict(""));
  EXPECT_FALSE(commun::lire_json_strict("{} {}"));
}

// Against the double: its site serves the route, /login and the chunks.
class ConfigDouble : public essai::double_service::DoubleEnMarche {
 protected:
  std::unique_ptr<Appli> appli() {
    Appli::Options o;
    o.reglages = d->reglages();
    o.fils = 2;
    o.fils_bloquants = 2;
    o.eveil = std::make_unique<plateforme::essai::EveilCompteur>();
    auto app = std::make_unique<Appli>(std::move(o));
    app->gerer(Cle{});
    return app;
  }

  static Resultat<std::string> demander(Appli& app, std::string reference = std::string(REF)) {
    auto f = asio::co_spawn(app.executeur(), cle_publique(app, std::move(reference)), asio::use_future);
    if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("recherche sans fin");
    return f.get();
  }

  std::vector<std::string> chemins_demandes() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) r.push_back(v.cible);
    return r;
  }

  std::string journal_appli() const { return lire(donnees() / "journal.txt"); }
  fs::path fichier() const { return donnees() / "config.json"; }
};

TEST_F(ConfigDouble, CleDeLaRouteGardeeEnMemoireEtSurDisque) {
  auto app = appli();
  auto cle = demander(*app);
  ASSERT_TRUE(cle) << cle.error();
  EXPECT_EQ(*cle, d->cle_anon());
  EXPECT_EQ(chemins_demandes(), std::vector<std::string>{"/api/config-bureau"});
  EXPECT_NE(journal_appli().find("configuration obtenue par /api/config-bureau"), std::string::npos);
  EXPECT_EQ(lire(fichier()), ecrire_gardee({std::string(REF), d->cle_anon()}));

  d->vider_journal();
  EXPECT_EQ(demander(*app), d->cle_anon());
  EXPECT_TRUE(d->journal().empty());

  // A restart on the same data folder answers from config.json.
  auto suivante = appli();
  EXPECT_EQ(demander(*suivante), d->cle_anon());
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(suivante->etat<Cle>().copie().gardee->cle, d->cle_anon());
}

TEST_F(ConfigDouble, RepliParLaPageDeConnexion) {
  Panne statut;
  statut.service = Service::Site;
  statut.chemin = "/api/config-bureau";
  statut.statuts = {500};
  Panne texte;
  texte.service = Service::Site;
  texte.chemin = "/api/config-bureau";
  texte.corps = Panne::Corps::Texte;
  for (const auto& panne : {statut, texte}) {
    fs::remove(fichier());
    d->ajouter_panne(panne);
    d->vider_journal();
    auto app = appli();
    auto cle = demander(*app);
    ASSERT_TRUE(cle) << cle.error();
    EXPECT_EQ(*cle, d->cle_anon());
    EXPECT_EQ(chemins_demandes(), (std::vector<std::string>{"/api/config-bureau", "/login",
                                                           "/_next/static/chunks/webpack-3f1c2a9d8e7b6a50.js",
                                                           "/_next/static/chunks/app/login/page-8b2e41d09c7f3a16.js"}));
    EXPECT_NE(journal_appli().find("configuration obtenue par le repli (lecture du bundle) : la route n'a pas répondu"),
              std::string::npos);
    EXPECT_EQ(lire_gardee(lire(fichier()))->cle, d->cle_anon());
  }
}

TEST_F(ConfigDouble, SansRouteNiRepliLeTexteDErreur) {
  Panne p;
  p.service = Service::Site;
  p.statuts = {500};
  p.fois = -1;
  d->ajouter_panne(p);
  auto app = appli();
  auto cle = demander(*app);
  ASSERT_FALSE(cle);
  EXPECT_EQ(cle.error(),
            "VRIX n'a pas pu obtenir la configuration publique du site. Vérifie ta connexion, puis réessaie.");
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_FALSE(app->etat<Cle>().copie().gardee);
}

TEST_F(ConfigDouble, FichierEtrangerIgnore) {
  const std::vector<std::pair<std::string, CleGardee>> cas = {
      {"autre référence", {"autreprojet000000001", cle_de("autreprojet000000001")}},
      {"clé d'un autre projet", {std::string(REF), cle_de("autreprojet000000001")}},
  };
  for (const auto& [nom, gardee] : cas) {
    ecrire(fichier(), ecrire_gardee(gardee));
    d->vider_journal();
    auto app = appli();
    EXPECT_EQ(demander(*app), d->cle_anon()) << nom;
    EXPECT_EQ(chemins_demandes(), std::vector<std::string>{"/api/config-bureau"}) << nom;
    EXPECT_EQ(lire(fichier()), ecrire_gardee({std::string(REF), d->cle_anon()})) << nom;
  }
}

}  // namespace
}  // namespace vrix::config
