// The one-time title repair against the service double: projects whose site
// title is still their folder's name with " Project" lose the tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dossiers/titres.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"

namespace vrix {
namespace {

using nlohmann::json;

class Titres : public essai::EnvoiEssai {
 protected:
  fs::path marque() { return donnees() / "titres-project.json"; }
  void reparer() { mener(titres::retirer_project(*app)); }

  // A registered folder of the library and its site project.
  void projet(const std::string& id, const std::string& dossier, const std::string& titre,
              const std::string& org = "o1") {
    const fs::path chemin = maison / "VRIX" / dossier;
    fs::create_directories(chemin);
    registre::relier(*app, chemin, id);
    registre::vider(*app);
    d->base().ajouter("projects", json::array({{{"id", id}, {"title", titre}, {"org_id", org}, {"deleted_at", nullptr}}}));
  }
  std::string titre(const std::string& id) {
    for (const auto& l : d->base().lire("projects")) {
      if (l["id"] == id) return l["title"];
    }
    return "";
  }
  std::size_t lignes_du_journal() { return essai::occurrences(journal_appli(), "titres : "); }
};

TEST_F(Titres, RenommeUneFoisEtGardeCeQuiSeHeurterait) {
  projet("p1", "A/Song Project", "Song Project");
  // The same name in the same activity: once the first is "Song", this one would clash.
  projet("p2", "B/Song Project", "Song Project");
  // Someone changed it on the site already.
  projet("p3", "C/Vieux Project", "Mon titre");
  projet("p4", "D/Simple", "Simple");
  projet("p5", "E/Autre Project", "Autre Project", "o2");
  reparer();

  EXPECT_EQ(titre("p1"), "Song");
  EXPECT_EQ(titre("p2"), "Song Project");
  EXPECT_EQ(titre("p3"), "Mon titre");
  EXPECT_EQ(titre("p5"), "Autre");
  EXPECT_EQ(d->appels("renommer_projet"), (std::vector<json>{{{"p_project", "p1"}, {"p_titre", "Song"}},
                                                              {{"p_project", "p5"}, {"p_titre", "Autre"}}}));
  EXPECT_EQ(lire(marque()), "{\"conflits\":[\"« Song Project » : le titre sans « Project » existe déjà dans "
                            "l'activité, gardé tel quel\"],\"ignores\":[],\"renommes\":2}");
  EXPECT_NE(journal_appli().find("titres : 2 projet(s) renommé(s) sans « Project » ; 1 conflit(s), 0 ignoré(s)"),
            std::string::npos)
      << journal_appli();
  // A folder name without a tail is never asked about; each activity is read once.
  const auto requetes = d->journal();
  EXPECT_EQ(std::ranges::count_if(requetes, [](const auto& r) { return r.cible.find("id=eq.p4") != std::string::npos; }),
            0);
  EXPECT_EQ(std::ranges::count_if(requetes, [](const auto& r) { return r.cible.find("org_id=eq.o1") != std::string::npos; }),
            1);

  // The marker ends it for good: nothing asked, not even the line.
  d->vider_journal();
  reparer();
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(lignes_du_journal(), 1u);
}

TEST_F(Titres, SansProjetsLaMarqueEstEcriteAussitot) {
  reparer();
  EXPECT_EQ(lire(marque()), R"({"conflits":[],"ignores":[],"renommes":0})");
  EXPECT_NE(journal_appli().find("titres : 0 projet(s) renommé(s) sans « Project » ; 0 conflit(s), 0 ignoré(s)"),
            std::string::npos);
}

TEST_F(Titres, SansSessionRienNiMarqueNiLigne) {
  projet("p1", "A/Song Project", "Song Project");
  deconnecter();
  reparer();
  EXPECT_FALSE(fs::exists(marque()));
  EXPECT_EQ(lignes_du_journal(), 0u);
  EXPECT_EQ(titre("p1"), "Song Project");
}

// 1000 titles fill a page: the next, empty one ends the read.
TEST_F(Titres, MilleTitresSeLisentEnDeuxPages) {
  json autres = json::array();
  for (int i = 0; i < 999; ++i) {
    autres.push_back({{"id", fmt::format("x{:04}", i)}, {"title", fmt::format("Titre {}", i)}, {"org_id", "o1"},
                      {"deleted_at", nullptr}});
  }
  d->base().ajouter("projects", autres);
  projet("p1", "A/Song Project", "Song Project");
  reparer();
  std::vector<std::string> pages;
  for (const auto& r : d->journal()) {
    if (r.cible.find("org_id=eq.o1") != std::string::npos) pages.push_back(r.cible);
  }
  ASSERT_EQ(pages.size(), 2u) << ::testing::PrintToString(pages);
  EXPECT_NE(pages[0].find("limit=1000&offset=0"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("limit=1000&offset=1000"), std::string::npos) << pages[1];
  EXPECT_EQ(titre("p1"), "Song");
}

// Unreadable titles leave no marker; the next launch renames what still matches.
TEST_F(Titres, UneActiviteIllisibleSeRepriseAuLancementSuivant) {
  projet("p1", "A/Song Project", "Song Project");
  projet("p2", "B/Autre Project", "Autre Project", "o2");
  essai::double_service::Panne p;
  p.service = essai::double_service::Service::Rest;
  p.chemin = "/rest/v1/projects";
  p.fois = -1;
  // Only the reads of an activity's titles, whose rows hold nothing but the title.
  p.reecrire = [](json lignes) {
    if (lignes.is_array() && !lignes.empty() && lignes[0].size() == 1 && lignes[0].contains("title") &&
        lignes[0]["title"] == "Song Project") {
      return json{{"message", "pas une liste"}};
    }
    return lignes;
  };
  d->ajouter_panne(p);
  reparer();
  EXPECT_FALSE(fs::exists(marque()));
  EXPECT_EQ(titre("p1"), "Song Project");
  EXPECT_EQ(titre("p2"), "Autre");
  EXPECT_NE(journal_appli().find("titres : 1 projet(s) renommé(s) sans « Project » ; 0 conflit(s), 1 ignoré(s)"),
            std::string::npos)
      << journal_appli();

  d->vider_pannes();
  reparer();
  EXPECT_EQ(titre("p1"), "Song");
  EXPECT_EQ(titre("p2"), "Autre");
  EXPECT_EQ(lire(marque()), R"({"conflits":[],"ignores":[],"renommes":1})");
}

// A refused rename and an unreadable project are set aside, and the marker still written.
TEST_F(Titres, UnRefusEstIgnoreEtLaMarqueEcrite) {
  projet("p1", "A/Song Project", "Song Project");
  d->reponse_procedure("renommer_projet", 409, {{"code", "23505"}, {"message", "doublon"}},
                       std::vector<std::string>{"p_project", "p_titre"});
  reparer();
  const json m = json::parse(lire(marque()));
  ASSERT_EQ(m["ignores"].size(), 1u) << m;
  EXPECT_TRUE(m["ignores"][0].get<std::string>().starts_with("Song Project : renommer_projet refusé (")) << m;
  EXPECT_EQ(m["renommes"], 0);
  EXPECT_EQ(titre("p1"), "Song Project");
}

}  // namespace
}  // namespace vrix
