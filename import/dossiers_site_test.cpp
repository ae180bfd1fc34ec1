/*
 * Runs chains of folder names against a doubled site and checks which folders are found, which are
 * created, and what is sent to get there. Each test starts from an empty folder table, seeds it
 * with `dossier`, runs `chaine`, then looks at the result, at the reads in the journal and at the
 * recorded procedure calls. The two records differ in lifetime: `chaine` empties the journal at
 * each run, while the procedure calls add up over a whole test. Counts of creations are therefore
 * totals, and counts of reads concern the latest run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "import/depose.hpp"
#include "tests/session_double.hpp"

namespace vrix::depose {
namespace {

using nlohmann::json;

const std::string STUDIO = "5d0d0000-0000-4000-8000-0000000000aa";

class DossiersDuSite : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // Rows left by the base set-up would change which names are found, so the table starts empty.
    d->base().remplacer("project_folders", json::array());
  }
  // The row carries every column the lookup filters on (`deleted_at`, `parent_id`, `org_id`)
  // besides the two it selects. The defaults describe a top-level folder that belongs to no
  // studio.
  void dossier(const std::string& id, const std::string& nom, json parent = nullptr, json org = nullptr) {
    d->base().ajouter("project_folders", json::array({{{"id", id},
                                                       {"org_id", org},
                                                       {"owner_id", essai::ANA.id},
                                                       {"parent_id", parent},
                                                       {"name", nom},
                                                       {"deleted_at", nullptr}}}));
  }
  Resultat<std::optional<std::string>> chaine(std::vector<std::string> noms, bool studio = false) {
    auto a = attendre(miroir::acces(*app));
    if (!a) return Erreur(a.error());
    // Cleared after access is obtained, so that requests made for the access itself do not count
    // as part of the chain.
    d->vider_journal();
    return attendre(dossier_activite(*app, *a, STUDIO, std::move(noms), studio));
  }
  // The queries of the folder table, as sent.
  std::vector<std::string> lectures() const {
    // `cible` holds the path with its query string, which lets tests search for a filter in it.
    std::vector<std::string> l;
    for (const auto& v : d->journal())
      if (v.chemin == "/rest/v1/project_folders") l.push_back(v.cible);
    return l;
  }
  // Both procedures are counted, so a creation through the wrong one still shows. The total covers
  // the whole test, not just the last run.
  std::size_t creations() const { return d->appels("create_folder").size() + d->appels("creer_dossier_activite").size(); }
};

// With no name the loop never turns: the answer is a success holding no id, and not even a read is
// sent.
TEST_F(DossiersDuSite, SansNomRienNEstDemande) {
  const auto r = chaine({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(d->journal().empty());
}

// The name as the mirror normalises it: case, surrounding spaces and accents,
// combining or precomposed, do not count.
TEST_F(DossiersDuSite, LeNomNormaliseTrouveLeDossier) {
  struct Cas {
    std::string voulu;
    bool trouve;
  };
  // The one missing name comes last because creations add up over the cases: placed earlier, its
  // creation would make the following cases count 1 where they expect 0.
  const std::vector<Cas> cas = {
      {"album", true},
      {"  ALBUM ", true},
      {"A\xCC\x81lbum", true},  // "Á" as A + U+0301
      {"\xC3\x81lbum", true},   // "Á" precomposed
      {"Albums", false},
  };
  for (const auto& c : cas) {
    // The table is emptied for each case, which leaves exactly one Album row to find.
    d->base().remplacer("project_folders", json::array());
    dossier("d-album", "Album");
    const auto r = chaine({c.voulu});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r == std::optional<std::string>("d-album"), c.trouve) << c.voulu;
    EXPECT_EQ(creations(), c.trouve ? 0u : 1u) << c.voulu;
    if (!c.trouve) {
      // The creation receives the name as typed, with its capital, not the normalised form used to
      // compare.
      EXPECT_EQ(d->appels("create_folder").back()["p_name"], c.voulu);
    }
  }
}

// Both names normalise to the same text as the wanted one, so only the order of the rows decides:
// d-1 was added first.
TEST_F(DossiersDuSite, DeuxDossiersDUnMemeNomLePremierDeLaReponse) {
  dossier("d-1", "ALBUM");
  dossier("d-2", "album");
  const auto r = chaine({"Album"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("d-1"));
}

TEST_F(DossiersDuSite, LesDossiersDUnStudioSontLesSiensLesAutresANePersonne) {
  dossier("d-studio", "Nina", nullptr, STUDIO);
  dossier("d-perso", "Nina");

  auto r = chaine({"Nina"}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("d-studio"));
  ASSERT_EQ(lectures().size(), 1u);
  // Checks the whole filter in the order the code lists it; the comma of `id,name` travels
  // percent-encoded as `%2C`.
  EXPECT_NE(lectures()[0].find("select=id%2Cname&deleted_at=is.null&parent_id=is.null&org_id=eq." + STUDIO),
            std::string::npos)
      << lectures()[0];

  r = chaine({"Nina"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("d-perso"));
  // Index 0 is this run's own read, since `chaine` emptied the journal before it.
  EXPECT_NE(lectures()[0].find("parent_id=is.null&org_id=is.null"), std::string::npos) << lectures()[0];

  // Missing in each: the studio's procedure carries the organisation, the other none.
  r = chaine({"Léa"}, true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(d->appels("creer_dossier_activite").size(), 1u);
  EXPECT_EQ(d->appels("creer_dossier_activite")[0], (json{{"p_org", STUDIO}, {"p_name", "Léa"}, {"p_parent", nullptr}}));
  // The studio's new folder does not satisfy this search, which asks for a null `org_id`, so a
  // second creation follows.
  r = chaine({"Léa"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(d->appels("create_folder").size(), 1u);
  EXPECT_EQ(d->appels("create_folder")[0], (json{{"p_name", "Léa"}, {"p_parent", nullptr}}));
  // Several rows may bear this name, one for the studio and one for nobody, so a single row with
  // the studio's id is enough.
  bool ligne_du_studio = false;
  for (const auto& l : d->base().lire("project_folders"))
    if (l.value("name", "") == "Léa") ligne_du_studio |= l.value("org_id", json()) == STUDIO;
  EXPECT_TRUE(ligne_du_studio);
}

// Only the first exists: one read per name, two creations, each under the previous.
TEST_F(DossiersDuSite, UneChaineCreeCeQuiManqueSousLeDossierPrecedent) {
  dossier("d-album", "Album");
  const auto r = chaine({"Album", "Face A", "Démos"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  // Three reads for three names: a folder just created is still searched for the next name.
  EXPECT_EQ(lectures().size(), 3u);
  const auto appels = d->appels("create_folder");
  ASSERT_EQ(appels.size(), 2u);
  EXPECT_EQ(appels[0]["p_parent"], "d-album");
  EXPECT_EQ(appels[0]["p_name"], "Face A");
  ASSERT_TRUE(appels[1]["p_parent"].is_string());
  EXPECT_EQ(appels[1]["p_name"], "Démos");
  // The third read must be made under the id that the creation of Face A returned, the same id
  // that Démos then receives as its parent.
  EXPECT_NE(lectures()[2].find("parent_id=eq." + appels[1]["p_parent"].get<std::string>()), std::string::npos);
  for (const auto& l : d->base().lire("project_folders"))
    if (l.value("name", "") == "Démos") {
      EXPECT_EQ(l.value("id", ""), **r);
    }

  // Again: all three found, nothing created.
  const auto encore = chaine({"Album", "Face A", "Démos"});
  ASSERT_TRUE(encore) << encore.error();
  EXPECT_EQ(*encore, *r);
  // The count is still 2 because the first run's calls remain recorded; a new creation would make
  // it 3.
  EXPECT_EQ(d->appels("create_folder").size(), 2u);
}

TEST_F(DossiersDuSite, LaReponseDeLaCreation) {
  struct Cas {
    json reponse;
    std::optional<std::string> id;  // none: the error
  };
  // An object and an array's first element both give the id. No id, a numeric id, an empty array
  // and a bare text all end in the same error.
  const std::vector<Cas> cas = {
      {json{{"id", "d-objet"}}, "d-objet"},
      {json::array({{{"id", "d-tableau"}}, {{"id", "autre"}}}), "d-tableau"},
      {json{{"ok", true}}, std::nullopt},
      {json{{"id", 7}}, std::nullopt},
      {json::array(), std::nullopt},
      {json("d-texte"), std::nullopt},
  };
  for (const auto& c : cas) {
    // The fixed answer adds no row, so both names are missing and both creations get the same id:
    // it is the second call's parent and also the final result.
    d->reponse_procedure("create_folder", 200, c.reponse);
    const auto r = chaine({"Album", "Face A"});
    if (c.id) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.id);
      // The second name goes under the first one's answer.
      EXPECT_EQ(d->appels("create_folder").back()["p_parent"], *c.id);
    } else {
      ASSERT_FALSE(r) << c.reponse;
      EXPECT_EQ(r.error(), DOSSIER_SANS_IDENTIFIANT) << c.reponse;
    }
  }
}

// A refused creation ends the chain with its text; the folders made before stay.
TEST_F(DossiersDuSite, UnRefusArreteLaChaineEtLaisseLesPremiers) {
  // The procedure is replaced by one that accepts Album and refuses Face A. It adds the accepted
  // row itself, so that the table can be checked at the end.
  d->procedure("create_folder", [this](const essai::double_service::AppelProcedure& a) {
    if (a.arguments["p_name"] == "Face A")
      return essai::double_service::ReponseRest{403, R"({"code":"42501","message":"refusé"})", {}};
    d->base().ajouter("project_folders", json::array({{{"id", "d-neuf"},
                                                       {"org_id", nullptr},
                                                       {"parent_id", a.arguments["p_parent"]},
                                                       {"name", a.arguments["p_name"]},
                                                       {"deleted_at", nullptr}}}));
    return essai::double_service::ReponseRest{200, R"({"id":"d-neuf"})", {}};
  });
  const auto r = chaine({"Album", "Face A"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refusé"), std::string::npos) << r.error();
  // Only Album is left: the refusal neither removed it nor added Face A.
  ASSERT_EQ(d->base().lire("project_folders").size(), 1u);
  EXPECT_EQ(d->base().lire("project_folders")[0]["name"], "Album");
}

}  // namespace
}  // namespace vrix::depose
