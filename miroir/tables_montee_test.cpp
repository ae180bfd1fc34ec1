/*
 * Exercises the upload table directly and the waiting list mostly through the page's request path.
 * Several table tests open a pass, empty the set of changed keys, then apply an event and look at
 * both the line and the keys it marked; without that emptying, the keys marked by the opening
 * would hide the event's own. The route tests send requests through the bridge and compare status
 * and body, so they also cover the access rules and the JSON text.
 */
#include "miroir/tables_montee.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include "miroir/routes.hpp"
#include "pont/pont.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::miroir {
namespace {

using Ligne = etat_montee::Ligne;

class TablesMontee : public essai::AppliEssai {
 protected:
  TableMontee table() { return table_montee(*app).copie(); }
  // Takes what the progress sender would take.
  std::set<std::string> prendre_changees() {
    // Read and emptied in one hold of the lock, so no key marked in between is lost.
    return table_montee(*app).avec([](TableMontee& t) { return std::exchange(t.changees, {}); });
  }
  // at() throws for a missing key, which fails the test instead of creating an empty line.
  Ligne ligne(const std::string& cle) { return table().lignes.at(cle); }
};

TEST_F(TablesMontee, OuvertureCompteEtFinit) {
  const std::vector<ResumeDeFichier> fichiers = {
      {"En cours/Beat", 10, true}, {"En cours/Beat", 20, false}, {"/Seul", 5, true}, {"Sortis/Vide", 0, true}};
  ouvrir_table_montee(*app, "org1", fichiers);
  const auto t = table();
  EXPECT_EQ(t.org, "org1");
  Ligne beat = etat_montee::nouvelle_ligne("En cours/Beat", std::nullopt);
  beat.fichiers = 2;
  beat.octets = 30;
  beat.montes = 1;
  beat.octets_montes = 10;
  EXPECT_EQ(t.lignes.at("En cours/Beat"), beat);
  EXPECT_EQ(t.lignes.at("/Seul").etat, "fini");
  // A file of zero bytes still counts as one file: 1 of 1 is up, so the line is finished.
  EXPECT_EQ(t.lignes.at("Sortis/Vide").etat, "fini");
  EXPECT_EQ(t.changees, (std::set<std::string>{"/Seul", "En cours/Beat", "Sortis/Vide"}));

  prendre_changees();
  // The second file brings the counts to 2 of 2 and the bytes to 10 + 20 = 30, with no failure, so
  // the line finishes.
  noter_monte(*app, "En cours/Beat", 20);
  beat.montes = 2;
  beat.octets_montes = 30;
  beat.etat = "fini";
  EXPECT_EQ(ligne("En cours/Beat"), beat);
  EXPECT_EQ(prendre_changees(), std::set<std::string>{"En cours/Beat"});

  // A new pass drops every line of the previous one.
  ouvrir_table_montee(*app, "org2", std::vector<ResumeDeFichier>{{"A/B", 1, false}});
  EXPECT_EQ(table().org, "org2");
  EXPECT_EQ(table().lignes.size(), 1u);
  EXPECT_EQ(ligne("A/B").etat, "en_attente");
}

TEST_F(TablesMontee, UnEchecEmpecheLaFin) {
  ouvrir_table_montee(*app, "org", std::vector<ResumeDeFichier>{{"P/a", 1, false}, {"P/a", 2, false}});
  prendre_changees();
  noter_echec_montee(*app, "P/a");
  EXPECT_EQ(ligne("P/a").echecs, 1u);
  EXPECT_EQ(ligne("P/a").etat, "en_attente");  // a failure does not change the state
  EXPECT_EQ(prendre_changees(), std::set<std::string>{"P/a"});
  // Both files end up counted, 2 of 2, yet the earlier failure keeps the line from finishing.
  noter_monte(*app, "P/a", 1);
  noter_monte(*app, "P/a", 2);
  EXPECT_EQ(ligne("P/a").montes, 2u);
  EXPECT_EQ(ligne("P/a").etat, "en_attente");
}

// Before a pass, each call finds no organisation or no line and returns without creating either.
TEST_F(TablesMontee, SansLigneOuAvantLaPasseRienNeChange) {
  noter_monte(*app, "P/a", 3);
  noter_echec_montee(*app, "P/a");
  mettre_en_pause(*app, "place_mac");
  EXPECT_EQ(table().org, std::nullopt);
  EXPECT_TRUE(table().lignes.empty());
  EXPECT_TRUE(table().changees.empty());

  ouvrir_table_montee(*app, "org", std::vector<ResumeDeFichier>{{"P/a", 1, false}});
  prendre_changees();
  const auto avant = table();
  noter_monte(*app, "P/b", 3);
  noter_echec_montee(*app, "P/b");
  noter_monte(*app, "P", 3);  // a key is a whole key, not a prefix
  const auto apres = table();
  EXPECT_EQ(apres.lignes, avant.lignes);
  EXPECT_TRUE(apres.changees.empty());
}

TEST_F(TablesMontee, PauseUneFoisParMotif) {
  ouvrir_table_montee(*app, "org",
                      std::vector<ResumeDeFichier>{{"P/a", 1, false}, {"P/fini", 1, true}, {"P/b", 1, false}});
  prendre_changees();
  // The full sentence is classified as place_mac; the bare category name below gives the same
  // motif, so the second call changes no line.
  mettre_en_pause(*app, "Place basse sur le Mac");
  EXPECT_EQ(ligne("P/a").etat, "en_pause");
  EXPECT_EQ(ligne("P/a").motif, "place_mac");
  EXPECT_EQ(ligne("P/fini").etat, "fini");
  EXPECT_EQ(ligne("P/fini").motif, std::nullopt);
  EXPECT_EQ(prendre_changees(), (std::set<std::string>{"P/a", "P/b"}));

  mettre_en_pause(*app, "place_mac");
  EXPECT_TRUE(prendre_changees().empty());

  // Another category replaces the motif of a line already paused, and marks it as changed again.
  mettre_en_pause(*app, "Refusé (401) : reconnecte-toi");
  EXPECT_EQ(ligne("P/b").motif, "reconnexion");
  EXPECT_EQ(prendre_changees(), (std::set<std::string>{"P/a", "P/b"}));

  // A reason of no category pauses without a motif, once.
  mettre_en_pause(*app, "autre chose");
  EXPECT_EQ(ligne("P/a").motif, std::nullopt);
  EXPECT_EQ(prendre_changees(), (std::set<std::string>{"P/a", "P/b"}));
  mettre_en_pause(*app, "encore autre chose");
  EXPECT_TRUE(prendre_changees().empty());

  // Uploading the last file ends the pause.
  noter_monte(*app, "P/a", 1);
  EXPECT_EQ(ligne("P/a").etat, "fini");
  EXPECT_EQ(ligne("P/a").motif, std::nullopt);
}

class RouteEnAttente : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    installer_routes(*app);
  }
  plateforme::ReponseSchema demander(const std::string& methode, const std::string& chemin,
                                     const std::string& origine) {
    plateforme::RequeteSchema r;
    r.methode = methode;
    r.adresse = "vrix-bureau://localhost/" + chemin;
    r.entetes.emplace_back("Origin", origine);
    // The coroutine runs on the application's own threads while get() blocks the test thread; an
    // exception from the bridge is rethrown here.
    return asio::co_spawn(app->executeur(), pont::repondre(*app, std::move(r)), asio::use_future).get();
  }
};

TEST_F(RouteEnAttente, VideAvantToutPuisLaCarteTriee) {
  const std::string site = app->reglages().site;
  auto r = demander("GET", "en-attente", site);
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "{}");

  ecrire_en_attente(*app, "p2", {{"/r/P/b.wav", "toujours dans iCloud"}, {"/r/P/a.wav", "pas monté"}});
  ecrire_en_attente(*app, "p1", {{"/r/Q/é.wav", "pas monté"}});
  ecrire_en_attente(*app, "p3", {{"/r/Z/z.wav", "x"}});
  ecrire_en_attente(*app, "p3", {});  // nothing left waiting: the project goes
  r = demander("GET", "en-attente", site);
  EXPECT_EQ(r.statut, 200);
  // Projects come out in key order, p1 before p2 although p2 was written first, while files keep
  // the order given, b before a.
  EXPECT_EQ(r.corps,
            R"({"p1":{"fichiers":[{"chemin":"/r/Q/é.wav","raison":"pas monté"}],"n":1},)"
            R"("p2":{"fichiers":[{"chemin":"/r/P/b.wav","raison":"toujours dans iCloud"},)"
            R"({"chemin":"/r/P/a.wav","raison":"pas monté"}],"n":2}})");

  // Replaced, not added to.
  ecrire_en_attente(*app, "p2", {{"/r/P/c.wav", "pas monté"}});
  EXPECT_EQ(en_attente_json(*app)["p2"]["n"], 1);
}

TEST_F(RouteEnAttente, RefuseeAUneAutreOrigineEtAuxEcritures) {
  ecrire_en_attente(*app, "p1", {{"/r/Q/a.wav", "pas monté"}});
  for (const std::string origine : {"https://vrix.app.exemple", "null", "vrix-local://localhost"}) {
    const auto r = demander("GET", "en-attente", origine);
    EXPECT_EQ(r.statut, 403) << origine;
    // The body is checked as well as the status: a refusal must not carry the waiting paths.
    EXPECT_EQ(r.corps.find("/r/Q"), std::string::npos) << origine;
  }
  // The origin is the accepted one here, so 405 comes from the method alone.
  EXPECT_EQ(demander("POST", "en-attente", app->reglages().site).statut, 405);
}

}  // namespace
}  // namespace vrix::miroir
