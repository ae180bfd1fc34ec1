/*
 * Checks the settings from the two pure helpers up to full reads against a simulated service. The
 * fixture scripts the procedure's answer per organisation, then each test runs lire_projets to
 * completion and looks at the store, the queries or the log. Several tests script a second answer
 * midway, because what matters is how a new read combines with what the store already holds.
 */
#include "service/reglages_projets.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "tests/session_double.hpp"
#include "tests/occurrences.hpp"

namespace vrix::reglages {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using nlohmann::json;

using essai::occurrences;

TEST(RemplacerSiDifferent, SeulUnTexteNouveauRessort) {
  struct Cas {
    std::optional<std::string> place, nouveau, rendu, apres;
  };
  // Each row gives the slot before, the incoming text, the expected return and the slot after. The
  // third row shows that clearing a filled slot returns nothing, just like a repeated text.
  const std::vector<Cas> cas = {
      {"a", "a", std::nullopt, "a"},
      {"a", "b", "b", "b"},
      {"a", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "a", "a", "a"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Taken by value because the call modifies c.place, which is then compared with the expected
  // final slot.
  for (auto c : cas) {
    EXPECT_EQ(remplacer_si_different(c.place, c.nouveau), c.rendu) << c.nouveau.value_or("-");
    EXPECT_EQ(c.place, c.apres) << c.nouveau.value_or("-");
  }
}

TEST(LireLignes, RegleDesLignes) {
  const auto lignes = lire_lignes(json::parse(R"([
    {"projet": "p1", "importAuto": false, "reessayerDemandeLe": "2026-12-01T10:00:00Z"},
    {"projet": "p2", "importAuto": null, "reessayerDemandeLe": 17},
    {"projet": "p3", "importAuto": "non"},
    {"projet": "p4"},
    {"importAuto": false},
    {"projet": 5, "importAuto": false},
    "p6",
    {"projet": "p1", "importAuto": true}
  ])"));
  // The last p1 row wins and takes the earlier date away with it. The null, the number and the
  // text in p2 and p3 fall back to the defaults, and the three elements without a text "projet"
  // leave no entry.
  const std::map<std::string, ReglageProjet> attendu = {
      {"p1", {.import_auto = true, .reessayer_demande_le = std::nullopt}},
      {"p2", {.import_auto = true, .reessayer_demande_le = std::nullopt}},
      {"p3", {.import_auto = true, .reessayer_demande_le = std::nullopt}},
      {"p4", {.import_auto = true, .reessayer_demande_le = std::nullopt}},
  };
  EXPECT_EQ(lignes, attendu);
  // The first case looks like a valid row but is not wrapped in an array, so it must not be read
  // as one.
  for (const char* pas_un_tableau : {R"({"projet":"p1","importAuto":false})", "null", "7", R"("p1")"}) {
    EXPECT_TRUE(lire_lignes(json::parse(pas_un_tableau)).empty()) << pas_un_tableau;
  }
}

class LectureDesReglages : public essai::SessionDouble {
 protected:
  // The procedure's answer per organisation; any other one is refused.
  void repondre(std::map<std::string, ReponseRest> par_org) {
    // The map is moved into the handler, which answers calls made after repondre has returned.
    d->procedure(std::string(PROCEDURE), {"p_org"}, [par_org = std::move(par_org)](const AppelProcedure& a) {
      const auto it = par_org.find(a.arguments.value("p_org", ""));
      if (it == par_org.end()) return ReponseRest{500, R"({"message":"org inconnue"})", {}};
      return it->second;
    });
  }
  static ReponseRest rangs(std::string corps) { return {200, std::move(corps), {}}; }
};

// The last check shows that the queries themselves do not create the map: it stays absent, not
// merely empty.
TEST_F(LectureDesReglages, AvantToutesLecturesToutEstPermis) {
  EXPECT_TRUE(import_auto(*app, "p1"));
  EXPECT_TRUE(reessais_demandes(*app).empty());
  EXPECT_EQ(en_json(*app), json::object());
  EXPECT_FALSE(app->etat_ou_nouveau<Reglages>().copie().projets);
}

TEST_F(LectureDesReglages, TousLesRangsDeLaReponseSontLus) {
  repondre({{"o1", rangs(R"([{"projet":"p1","importAuto":false},
                              {"projet":"p2","importAuto":null,"reessayerDemandeLe":"2026-12-01"}])")},
            {"o2", rangs(R"([{"projet":"p3","importAuto":false}])")}});
  ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  // Checks the argument actually sent, not just that the answer was understood.
  EXPECT_EQ(d->appels(std::string(PROCEDURE)).back(), (json{{"p_org", "o1"}}));
  EXPECT_FALSE(import_auto(*app, "p1"));
  EXPECT_TRUE(import_auto(*app, "p2"));
  EXPECT_TRUE(import_auto(*app, "inconnu"));
  // The two settings are independent: p2 is listed for its date although its null import setting
  // reads as true.
  EXPECT_EQ(reessais_demandes(*app), std::vector<std::string>{"p2"});
  // One store for every organisation.
  ASSERT_TRUE(attendre(lire_projets(*app, "o2")));
  // The answer for o2 names only p3, so p1 and p2 are here because the second read merged into the
  // map.
  EXPECT_EQ(en_json(*app), json::parse(R"({"p1":false,"p2":true,"p3":false})"));
  // Seen for the first time, even switched off: nothing to log.
  EXPECT_EQ(journal_appli().find("réglages"), std::string::npos);
}

TEST_F(LectureDesReglages, UnChangementDImportationEstNoteUneFois) {
  repondre({{"o1", rangs(R"([{"projet":"p1","importAuto":true}])")}});
  ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  repondre({{"o1", rangs(R"([{"projet":"p1","importAuto":false}])")}});
  // The first pass turns the stored true into false and logs; the next two compare false with
  // false and stay silent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  EXPECT_EQ(occurrences(journal_appli(), "réglages : importation automatique coupée pour le projet p1"), 1u);
  EXPECT_FALSE(import_auto(*app, "p1"));
  // A missing row leaves the last settings; a null one turns it back on.
  repondre({{"o1", rangs("[]")}});
  ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  EXPECT_FALSE(import_auto(*app, "p1"));
  repondre({{"o1", rangs(R"([{"projet":"p1","importAuto":null}])")}});
  ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  // The very first read also gave true, but p1 was unknown then, so only this return from false to
  // true is counted.
  EXPECT_EQ(occurrences(journal_appli(), "réglages : importation automatique rétablie pour le projet p1"), 1u);
  EXPECT_TRUE(import_auto(*app, "p1"));
}

// Such an answer counts as a successful read with no rows, unlike a refused call, which returns
// before the store is touched.
TEST_F(LectureDesReglages, UneReponseQuiNEstPasUnTableauRendLeMagasinPresentEtVide) {
  repondre({{"o1", rangs(R"({"projet":"p1","importAuto":false})")}});
  ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  const auto magasin = app->etat_ou_nouveau<Reglages>().copie();
  ASSERT_TRUE(magasin.projets);
  EXPECT_TRUE(magasin.projets->empty());
  EXPECT_TRUE(import_auto(*app, "p1"));
}

TEST_F(LectureDesReglages, UnEchecLaisseLeMagasinEtSeNoteUneFoisParOrganisation) {
  repondre({{"o1", rangs(R"([{"projet":"p1","importAuto":false}])")}});
  ASSERT_TRUE(attendre(lire_projets(*app, "o1")));
  // With no organisation scripted, the next read of o1 gets the 500 answer.
  repondre({});
  const auto echec = attendre(lire_projets(*app, "o1"));
  ASSERT_FALSE(echec);
  EXPECT_TRUE(echec.error().starts_with(std::string(PROCEDURE) + " refusé (500")) << echec.error();
  EXPECT_FALSE(import_auto(*app, "p1"));

  const Resultat<void> ok{};
  // The slot of o1 goes from empty to the refusal, stays silent on the repeat, then changes to
  // "autre". The o2 call between them shows that each organisation has its own slot.
  EXPECT_EQ(noter(*app, "o1", echec), echec.error());
  EXPECT_EQ(noter(*app, "o1", echec), std::nullopt);
  EXPECT_EQ(noter(*app, "o2", echec), echec.error());
  EXPECT_EQ(noter(*app, "o1", Resultat<void>(Erreur("autre"))), "autre");
  // Success returns nothing but empties the slot, which is why the same "autre" comes back once
  // more on the next line.
  EXPECT_EQ(noter(*app, "o1", ok), std::nullopt);
  EXPECT_EQ(noter(*app, "o1", Resultat<void>(Erreur("autre"))), "autre");

  // Signed out: the access's own message.
  deconnecter();
  // This read stops before the procedure is called, and the setting stored earlier still applies.
  const auto sans_session = attendre(lire_projets(*app, "o1"));
  ASSERT_FALSE(sans_session);
  EXPECT_FALSE(import_auto(*app, "p1"));
}

}  // namespace
}  // namespace vrix::reglages
