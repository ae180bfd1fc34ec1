/*
 * Checks the notification code from the reading of a row or of the saved file up to the effects of
 * a whole announcement. The first tests call the pure conversions directly. The others share a
 * fixture that registers an empty state, runs the announcing coroutine to its end, then looks at
 * the state, the saved file, the journal and what the desktop double recorded. Since the state
 * lives as long as one test, successive calls within a test build on each other.
 */
#include "pont/alertes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "pont/bannieres.hpp"
#include "service/journal.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::alertes {
namespace {

TEST(LireSurDisque, LeFichierEntierOuRien) {
  // Surrounding spaces, an unknown key and another key order are all accepted.
  auto d = lire_sur_disque(R"(  {"annonces": ["a", "b"], "question_posee": false, "dernier_vu": "2024-05-01", "x": [1]} )");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->annonces, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(d->question_posee);
  EXPECT_EQ(d->dernier_vu, "2024-05-01");
  auto sans_marqueur = lire_sur_disque(R"({"annonces": [], "question_posee": true})");
  ASSERT_TRUE(sans_marqueur);
  EXPECT_EQ(sans_marqueur->dernier_vu, std::nullopt);
  EXPECT_TRUE(lire_sur_disque(R"({"annonces": [], "question_posee": true, "dernier_vu": null})"));

  // One flaw refuses the whole text: a missing key, a wrong type, trailing content after the
  // object, or a repeated key, even when both values are equal.
  for (const char* refuse : {
           R"({"annonces": []})",
           R"({"question_posee": true})",
           R"({"annonces": [1], "question_posee": true})",
           R"({"annonces": {}, "question_posee": true})",
           R"({"annonces": [], "question_posee": "oui"})",
           R"({"annonces": [], "question_posee": true, "dernier_vu": 3})",
           R"({"annonces": [], "question_posee": true, "question_posee": false})",
           R"({"annonces": ["a"], "annonces": ["a"], "question_posee": true})",
           R"({"annonces": [], "question_posee": true} {})",
           R"([])",
           "",
       }) {
    EXPECT_FALSE(lire_sur_disque(refuse)) << refuse;
  }
}

TEST(LireNotifications, IdEtTitreRequisLeRestePeutManquer) {
  const auto pleine = lire_notifications(nlohmann::json::parse(
      R"({"id": "n1", "type": "export", "title": "Prêt", "body": "Le mix", "link": "/app/x", "created_at": "2025-01-02T03:04:05Z", "autre": 1})"));
  EXPECT_EQ(pleine, (Alerte{"n1", "export", "Prêt", "2025-01-02T03:04:05Z", "Le mix", "/app/x"}));
  // Values of the wrong type count as absent here: the type 3 and the date 12 become empty texts,
  // the link [] becomes none. Only the identifier and the title can refuse a row.
  const auto maigre = lire_notifications(nlohmann::json::parse(
      R"({"id": "n2", "title": "T", "type": 3, "body": null, "link": [], "created_at": 12})"));
  EXPECT_EQ(maigre, (Alerte{"n2", "", "T", "", std::nullopt, std::nullopt}));
  for (const char* refuse : {R"({"title": "T"})", R"({"id": "n"})", R"({"id": 1, "title": "T"})",
                             R"({"id": "n", "title": null})", R"(["n", "T"])", R"("n")", "null"}) {
    EXPECT_FALSE(lire_notifications(nlohmann::json::parse(refuse))) << refuse;
  }
}

TEST(SurDisque, OctetsEcrits) {
  // The exact bytes are compared, so key order, indentation and the lack of a final newline are
  // all part of the format.
  EXPECT_EQ(ecrire_sur_disque({"2025-01-02T03:04:05.5Z", {"a", "b"}, true}),
            "{\n  \"dernier_vu\": \"2025-01-02T03:04:05.5Z\",\n  \"annonces\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"question_posee\": true\n}");
  EXPECT_EQ(ecrire_sur_disque({}), "{\n  \"dernier_vu\": null,\n  \"annonces\": [],\n  \"question_posee\": false\n}");
}

Alerte alerte(std::string id, std::string quand = "2025-01-01T00:00:00Z", std::string type = "info") {
  // The identifier is copied rather than moved because the later members are built from it too.
  return {id, std::move(type), "Titre " + id, std::move(quand), "Corps " + id, "/app/" + id};
}

class Annonces : public essai::AppliEssai {
 protected:
  void SetUp() override {
    essai::AppliEssai::SetUp();
    // The announcing code looks this state up without creating it, so it must be registered before
    // the first call.
    app->gerer(Alertes{});
  }

  void annoncer(std::vector<Alerte> a) {
    // Waiting on the future makes the announcement synchronous for the test, and an exception
    // thrown in the coroutine comes out here.
    asio::co_spawn(app->executeur(), alertes::annoncer(*app, std::move(a)), asio::use_future).get();
  }

  std::vector<std::string> lignes_annonce() {
    std::vector<std::string> r;
    std::istringstream in(lire(donnees() / "journal.txt"));
    for (std::string l; std::getline(in, l);) {
      // The journal may hold other lines; this phrase picks out the ones an announcement writes,
      // one for each batch with something new.
      if (l.find("bannière(s) posée(s)") != std::string::npos) r.push_back(l);
    }
    return r;
  }

  std::size_t nombre(const std::string& evenement) {
    std::size_t n = 0;
    // The comparison adds 1 for a matching name and 0 otherwise.
    for (const auto& [nom, charge] : bureau->evenements_emis()) n += nom == evenement;
    return n;
  }

  Alertes etat() { return app->etat<Alertes>().copie(); }
};

TEST_F(Annonces, UneNotificationDejaAnnonceeNeFaitPlusRien) {
  annoncer({alerte("n1")});
  const auto fichier = lire(donnees() / "alertes.json");
  const auto notifications = bureau->notifications().size();
  const auto evenements = bureau->evenements_emis().size();
  // The catch-up finds again what the channel pushed.
  annoncer({alerte("n1")});
  EXPECT_EQ(lignes_annonce().size(), 1u);
  EXPECT_EQ(bureau->notifications().size(), notifications);
  EXPECT_EQ(bureau->evenements_emis().size(), evenements);
  // Equal bytes show that neither the marker nor the list of identifiers moved.
  EXPECT_EQ(lire(donnees() / "alertes.json"), fichier);
  EXPECT_EQ(etat().gardees.size(), 1u);
}

// With 301 identifiers in one batch, the trim removes 301 - 300 = 1, the oldest, so the list runs
// from n2 to n301.
TEST_F(Annonces, Le301eIdPousseLePlusAncien) {
  std::vector<Alerte> lot;
  for (int i = 1; i <= 301; ++i) lot.push_back(alerte(fmt::format("n{}", i)));
  annoncer(lot);
  const auto a = etat();
  ASSERT_EQ(a.annonces.size(), 300u);
  EXPECT_EQ(a.annonces.front(), "n2");
  EXPECT_EQ(a.annonces.back(), "n301");
  // Pushed out, it would be announced again.
  annoncer({alerte("n1")});
  EXPECT_EQ(etat().annonces.back(), "n1");
  EXPECT_EQ(lignes_annonce().size(), 2u);
}

TEST_F(Annonces, TroisBannieresOuUneSeulePourQuatre) {
  // Three is the largest batch that still gets one banner per notification. The third has no body,
  // which must reach the banner as an empty text.
  annoncer({alerte("a"), alerte("b"), {"c", "t", "Sans corps", "", std::nullopt, std::nullopt}});
  auto n = bureau->notifications();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].titre, "Titre a");
  EXPECT_EQ(n[0].corps, "Corps a");
  EXPECT_EQ(n[2].titre, "Sans corps");
  EXPECT_EQ(n[2].corps, "");

  annoncer({alerte("d"), alerte("e"), alerte("f"), alerte("g")});
  n = bureau->notifications();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[3].titre, "VRIX");
  EXPECT_EQ(n[3].corps, "4 nouvelles notifications.");
}

TEST_F(Annonces, DansLePaquetLaBanniereGroupeeNAPasDeLien) {
  // Registering a bundle lets banners carry a link that a click hands to the action filled in
  // below.
  app->gerer(bannieres::Paquet{racine / "Vrix.app"});
  std::vector<std::string> clics;
  ASSERT_TRUE(bannieres::action_clic(*app).remplir([&](const std::string& l) { clics.push_back(l); }));
  annoncer({alerte("a")});
  annoncer({alerte("b"), alerte("c"), alerte("d"), alerte("e")});
  ASSERT_EQ(bureau->notifications().size(), 2u);
  for (std::size_t i : {0u, 1u}) {
    bureau->servir_pendant([&] {
      bureau->repondre_notification(i, "default");
      bureau->executer_sur_principal([] {});
    });
  }
  // Both banners were clicked, yet only the single one reports a link: the grouped one is posted
  // with none.
  EXPECT_EQ(clics, (std::vector<std::string>{"/app/a"}));
  EXPECT_NE(lignes_annonce().back().find("4 nouvelle(s), 1 bannière(s) posée(s) : info, info, info, info"),
            std::string::npos);
}

TEST_F(Annonces, LaLigneDuJournal) {
  annoncer({alerte("a", "1", "export"), alerte("b", "2", "export"), alerte("c", "3", "export"),
            alerte("d", "4", "export")});
  annoncer({alerte("e", "5", "partage"), alerte("f", "6", "")});
  const auto l = lignes_annonce();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].ends_with("4 nouvelle(s), 1 bannière(s) posée(s) : export, export, export, export")) << l[0];
  // An empty type is still joined, which leaves the separator at the end of the line.
  EXPECT_TRUE(l[1].ends_with("2 nouvelle(s), 2 bannière(s) posée(s) : partage, ")) << l[1];
}

TEST_F(Annonces, TrenteGardeesLesPlusRecentesDAbord) {
  std::vector<Alerte> lot;
  for (int i = 1; i <= 31; ++i) lot.push_back(alerte(fmt::format("n{}", i)));
  // The two batches hold 20 and 11 notifications, 31 in all, so exactly one, n1, falls off the end
  // of the list. Splitting the lot also shows that a later batch goes in front of an earlier one.
  annoncer({lot.begin(), lot.begin() + 20});
  annoncer({lot.begin() + 20, lot.end()});
  const auto gardees = liste(*app);
  ASSERT_EQ(gardees.size(), 30u);
  EXPECT_EQ(gardees.front().id, "n31");
  EXPECT_EQ(gardees.back().id, "n2");
  // The event carries the whole list, not only the new ones.
  std::string derniere;
  for (const auto& [nom, charge] : bureau->evenements_emis()) {
    if (nom == "nouvelles") derniere = charge;
  }
  EXPECT_EQ(derniere, en_json(gardees).dump());
  EXPECT_EQ(nlohmann::json::parse(derniere)[0],
            nlohmann::json::parse(R"({"id": "n31", "type": "info", "titre": "Titre n31", "corps": "Corps n31",
                                      "lien": "/app/n31", "quand": "2025-01-01T00:00:00Z"})"));
  // The text itself is compared this time, which fixes the key order and shows an absent body and
  // link as null.
  EXPECT_EQ(en_json({{"x", "", "T", "", std::nullopt, std::nullopt}}).dump(),
            R"([{"id":"x","type":"","titre":"T","corps":null,"lien":null,"quand":""}])");
}

TEST_F(Annonces, LeRepereNeRecullePas) {
  struct Cas {
    std::optional<std::string> avant;
    std::vector<std::string> quand;
    std::string apres;
  };
  // Dates are compared as bytes, not as instants: "." (0x2E) sorts before "Z" (0x5A), so the text
  // without a fraction wins over the one with ".5". An empty date never passes an existing marker,
  // and the byte 0xC3 counts as greater than "a" (0x61) because the comparison is unsigned.
  const Cas cas[] = {
      {std::nullopt, {"2025-01-02"}, "2025-01-02"},
      {"2025-01-02", {"2025-01-01"}, "2025-01-02"},
      {"2025-01-02", {"2025-01-03", "2025-01-01"}, "2025-01-03"},
      // A longer text wins at an equal beginning; the order is the bytes'.
      {"2025-01-02T00:00:00Z", {"2025-01-02T00:00:00Z1"}, "2025-01-02T00:00:00Z1"},
      {"2025-01-02T00:00:00.5Z", {"2025-01-02T00:00:00Z"}, "2025-01-02T00:00:00Z"},
      {"2025-01-02", {""}, "2025-01-02"},
      {"a", {"\xc3\xa9"}, "\xc3\xa9"},
  };
  // The counter runs on across the cases because the state does too: a reused identifier would be
  // dropped as already announced, before the marker is looked at.
  int i = 0;
  for (const auto& c : cas) {
    app->etat<Alertes>().avec([&](Alertes& a) { a.dernier_vu = c.avant; });
    std::vector<Alerte> lot;
    for (const auto& q : c.quand) lot.push_back(alerte(fmt::format("id{}", i++), q));
    annoncer(lot);
    EXPECT_EQ(etat().dernier_vu, c.apres) << c.avant.value_or("(absent)");
  }
}

TEST_F(Annonces, UneListeVideNEcritRien) {
  // The early return comes before the file, the journal, the events and the startup question, so
  // none of them may show a trace.
  annoncer({});
  EXPECT_FALSE(fs::exists(donnees() / "alertes.json"));
  EXPECT_TRUE(bureau->evenements_emis().empty());
  EXPECT_TRUE(lignes_annonce().empty());
  EXPECT_FALSE(etat().question_posee);
}

TEST_F(Annonces, LaQuestionDuDemarrageUneFoisParInstallation) {
  annoncer({alerte("a", "2025-01-01T00:00:00.25Z")});
  annoncer({alerte("b", "2025-01-01T00:00:00.5Z")});
  EXPECT_EQ(nombre("proposer-demarrage"), 1u);
  EXPECT_EQ(nombre("nouvelles"), 2u);
  // The first call emits "nouvelles" then "proposer-demarrage", the second "nouvelles" alone, so
  // that one comes last.
  EXPECT_EQ(bureau->evenements_emis().back().first, "nouvelles");
  EXPECT_EQ(lire(donnees() / "alertes.json"),
            "{\n  \"dernier_vu\": \"2025-01-01T00:00:00.5Z\",\n  \"annonces\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"question_posee\": true\n}");

  // A restart: a new state loaded from the file asks nothing again.
  auto d = lire_sur_disque(lire(donnees() / "alertes.json"));
  ASSERT_TRUE(d);
  // The fourth part starts empty because the file does not hold the kept notifications.
  app->etat<Alertes>().avec([&](Alertes& a) { a = Alertes{d->dernier_vu, d->annonces, d->question_posee, {}}; });
  // b is known from the file and dropped, so only c is announced, and the flag read back as true
  // keeps the question from being asked again.
  annoncer({alerte("b"), alerte("c")});
  EXPECT_EQ(nombre("proposer-demarrage"), 1u);
  EXPECT_EQ(etat().annonces, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Annonces, HorsDuPaquetLaNotificationSimpleCompte) {
  ASSERT_FALSE(bannieres::centre(*app));
  annoncer({alerte("a", "1", "export")});
  ASSERT_EQ(bureau->notifications().size(), 1u);
  EXPECT_EQ(bureau->notifications()[0].titre, "Titre a");
  EXPECT_TRUE(lignes_annonce().at(0).ends_with("1 nouvelle(s), 1 bannière(s) posée(s) : export"));
  // A refusing server still counts.
  bureau->echouer_notifications("pas de bus");
  annoncer({alerte("b", "2", "export")});
  // The count goes up after each attempt, whatever its outcome, so the line still says one banner
  // although the server refused it.
  EXPECT_TRUE(lignes_annonce().at(1).ends_with("1 nouvelle(s), 1 bannière(s) posée(s) : export"));
}

}  // namespace
}  // namespace vrix::alertes
