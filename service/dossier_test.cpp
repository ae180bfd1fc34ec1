#include "service/dossier.hpp"

#include <gtest/gtest.h>

#include "service/commun.hpp"

namespace vrix::dossier {
namespace {

TEST(CheminsRelatifs, SousLaRacineOuEntiers) {
  const std::vector<fs::path> entrees = {"/p/Beat/Stems", "/p/Beat/Stems/Drums/", "/p/Beat", "/p/Beatbox/x",
                                         "/ailleurs/y",   "/p/Beat/\xff" "x",       "relatif"};
  EXPECT_EQ(chemins_relatifs(entrees, "/p/Beat/"),
            (std::vector<std::string>{"Stems", "Stems/Drums", "", "/p/Beatbox/x", "/ailleurs/y",
                                      "/p/Beat/\uFFFDx", "relatif"}));
}

TEST(SousLeProjet, RefuseCeQuiSortDuDossier) {
  const fs::path projet = "/u/VRIX/En cours/Beat";
  EXPECT_EQ(sous_le_projet(projet, "Stems/Drums"), projet / "Stems" / "Drums");
  EXPECT_EQ(sous_le_projet(projet, "./Stems//"), projet / "Stems");
  EXPECT_EQ(sous_le_projet(projet, ""), projet);
  using namespace std::string_literals;
  for (const std::string& hostile : {"/etc"s, "//etc"s, ".."s, "../Autre"s, "Stems/../../x"s, "a/.."s, "a\0b"s}) {
    EXPECT_EQ(sous_le_projet(projet, hostile), std::nullopt) << hostile;
  }
}

TEST(SousLeProjet, TitresHostilesDuSite) {
  const fs::path projet = "/u/VRIX/En cours/Beat";
  // Site folder titles turned into names, then joined: never outside the project.
  for (const char* titre : {"..", "../../../etc", "/etc/passwd", " .. ", ".", "", "a/../../b"}) {
    const std::string nom = commun::nettoyer_nom(titre);
    auto joint = sous_le_projet(projet, nom);
    ASSERT_TRUE(joint) << titre;
    EXPECT_TRUE(commun::est_dans(*joint, projet)) << titre;
    EXPECT_EQ(joint->parent_path(), projet) << titre;
  }
  // An entry outside the root comes back whole and the joiner refuses it.
  auto relatifs = chemins_relatifs({"/ailleurs/Stems"}, projet);
  EXPECT_EQ(sous_le_projet(projet, relatifs.at(0)), std::nullopt);
}

}  // namespace
}  // namespace vrix::dossier
