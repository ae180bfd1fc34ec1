#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

#include "tests/couches/couches.hpp"

namespace vrix::couches {
namespace {

struct CasTexte {
  std::string nom;
  std::string texte;
  std::vector<std::pair<int, std::string>> attendu;  // line, target
};

TEST(InclusionsCouches, CommentairesChainesEtDirectives) {
  const std::vector<CasTexte> cas = {
      {"simple", "#include \"app/x.hpp\"\n", {{1, "app/x.hpp"}}},
      {"blancs et commentaire après", "\n  #  include\t\"app/x.hpp\" // pourquoi\n", {{2, "app/x.hpp"}}},
      {"chevrons", "#include <app/x.hpp>\n", {}},
      {"commentaire de ligne", "// #include \"app/x.hpp\"\n", {}},
      {"après du code", "int a; // #include \"app/x.hpp\"\n", {}},
      {"commentaire prolongé", "// suite \\\n#include \"app/x.hpp\"\n#include \"base/y.hpp\"\n", {{3, "base/y.hpp"}}},
      {"commentaire de bloc", "/* #include \"app/x.hpp\" */\n", {}},
      {"bloc sur plusieurs lignes", "/*\n#include \"app/x.hpp\"\n*/\n#include \"base/y.hpp\"\n", {{4, "base/y.hpp"}}},
      {"bloc devant la directive", "/* note */ #include \"app/x.hpp\"\n", {{1, "app/x.hpp"}}},
      {"dans une chaîne", "auto s = \"#include \\\"app/x.hpp\\\"\";\n", {}},
      {"chaîne brute", "auto s = R\"x(\n#include \"app/x.hpp\"\n)x\";\n#include \"base/y.hpp\"\n", {{4, "base/y.hpp"}}},
      {"début de bloc dans une chaîne", "auto s = \"*/*\";\n#include \"app/x.hpp\"\n", {{2, "app/x.hpp"}}},
      {"guillemet en caractère", "char c = '\"';\n#include \"app/x.hpp\"\n", {{2, "app/x.hpp"}}},
      {"séparateur de chiffres", "int n = 1'000;\n#include \"app/x.hpp\"\n", {{2, "app/x.hpp"}}},
      {"dièse au milieu d'une ligne", "a # include \"app/x.hpp\"\n", {}},
      {"autre directive", "#define X \"/*\"\n#include \"app/x.hpp\"\n", {{2, "app/x.hpp"}}},
  };
  for (const auto& c : cas) {
    std::vector<std::pair<int, std::string>> vues;
    for (const auto& i : inclusions(c.texte)) vues.emplace_back(i.ligne, i.cible);
    EXPECT_EQ(vues, c.attendu) << c.nom;
  }
}

TEST(RangsCouches, OrdreDesDossiers) {
  EXPECT_LT(rang("base"), rang("plateforme"));
  EXPECT_LT(rang("plateforme"), rang("noyau"));
  EXPECT_LT(rang("noyau"), rang("service"));
  // The subsystem folders in the order they are built, each above the one before.
  const std::vector<std::string> ordre = {"service", "pont",   "envois",    "miroir",   "dossiers", "activites",
                                          "import",  "logiciels", "fichiers", "app"};
  for (std::size_t i = 1; i < ordre.size(); ++i) {
    ASSERT_TRUE(rang(ordre[i]).has_value()) << ordre[i];
    EXPECT_LT(rang(ordre[i - 1]), rang(ordre[i])) << ordre[i - 1] << " < " << ordre[i];
  }
  for (const char* autre : {"tests", "bench", "fuzz", "interface", ""}) EXPECT_EQ(rang(autre), std::nullopt) << autre;
}

// A small source tree of its own, removed afterwards.
class ArbreCouches : public ::testing::Test {
 protected:
  void SetUp() override {
    racine = fs::temp_directory_path() /
             ("vrix-couches-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(racine);
    fs::create_directories(racine);
  }
  void TearDown() override { fs::remove_all(racine); }

  void ecrire(const std::string& relatif, const std::string& contenu) {
    fs::create_directories((racine / relatif).parent_path());
    std::ofstream(racine / relatif) << contenu;
  }
  void ecrire(const std::map<std::string, std::string>& fichiers) {
    for (const auto& [relatif, contenu] : fichiers) ecrire(relatif, contenu);
  }

  fs::path racine;
};

struct CasArbre {
  std::string nom;
  std::map<std::string, std::string> fichiers;
  std::vector<std::string> attendu;
};

TEST_F(ArbreCouches, InclusionVersLeHautRefusee) {
  const std::vector<CasArbre> cas = {
      {"service inclut app",
       {{"service/journal.cpp", "#include \"service/journal.hpp\"\n\n#include \"app/appli.hpp\"\n"}},
       {"couches : service/journal.cpp:3 inclut app/appli.hpp (couche plus haute)"}},
      {"plateforme inclut noyau",
       {{"plateforme/horloge.hpp", "#pragma once\n#include \"noyau/appli.hpp\"\n"}},
       {"couches : plateforme/horloge.hpp:2 inclut noyau/appli.hpp (couche plus haute)"}},
      {"base inclut plateforme",
       {{"base/texte.cpp", "#include \"base/texte.hpp\"\n#include \"plateforme/chemins.hpp\"\n"}},
       {"couches : base/texte.cpp:2 inclut plateforme/chemins.hpp (couche plus haute)"}},
      {"sous-dossier de plateforme inclut service",
       {{"plateforme/linux/bureau.cpp", "#include \"service/config.hpp\"\n"}},
       {"couches : plateforme/linux/bureau.cpp:1 inclut service/config.hpp (couche plus haute)"}},
      {"service inclut un sous-système",
       {{"service/commun_noms.cpp", "#include \"import/importation.hpp\"\n"}},
       {"couches : service/commun_noms.cpp:1 inclut import/importation.hpp (couche plus haute)"}},
      {"miroir inclut dossiers",
       {{"miroir/passe.cpp", "#include \"miroir/passe.hpp\"\n#include \"envois/depot.hpp\"\n#include \"dossiers/bibliotheque.hpp\"\n"}},
       {"couches : miroir/passe.cpp:3 inclut dossiers/bibliotheque.hpp (couche plus haute)"}},
      {"activites inclut import",
       {{"activites/telechargement_test.cpp", "#include \"miroir/etat.hpp\"\n\n#include \"import/reglages.hpp\"\n"}},
       {"couches : activites/telechargement_test.cpp:3 inclut import/reglages.hpp (couche plus haute)"}},
      {"pont inclut envois",
       {{"pont/routes.hpp", "#pragma once\n#include \"envois/routes.hpp\"\n"}},
       {"couches : pont/routes.hpp:2 inclut envois/routes.hpp (couche plus haute)"}},
      {"logiciels inclut fichiers",
       {{"logiciels/ouvrir.cpp", "#include \"../fichiers/domaine.hpp\"\n"}},
       {"couches : logiciels/ouvrir.cpp:1 inclut ../fichiers/domaine.hpp (couche plus haute)"}},
      {"test d'un dossier à venir inclut app",
       {{"activites/flux_test.cpp", "#include <gtest/gtest.h>\n#include \"app/demarrer.hpp\"\n"}},
       {"couches : activites/flux_test.cpp:2 inclut app/demarrer.hpp (couche plus haute)"}},
      {"chemin relatif",
       {{"service/fichiers.cpp", "#include \"../app/appli.hpp\"\n"}},
       {"couches : service/fichiers.cpp:1 inclut ../app/appli.hpp (couche plus haute)"}},
      {"chaque inclusion fautive est nommée",
       {{"noyau/appli.hpp", "#include \"service/a.hpp\"\n#include \"app/b.hpp\"\n#include \"base/c.hpp\"\n"}},
       {"couches : noyau/appli.hpp:1 inclut service/a.hpp (couche plus haute)",
        "couches : noyau/appli.hpp:2 inclut app/b.hpp (couche plus haute)"}},
  };
  for (const auto& c : cas) {
    fs::remove_all(racine);
    ecrire(c.fichiers);
    EXPECT_EQ(analyser(racine).violations, c.attendu) << c.nom;
  }
}

TEST_F(ArbreCouches, CycleEntreDeuxSousSystemesNomme) {
  ecrire({
      {"envois/depots.cpp", "#include \"service/journal.hpp\"\n#include \"import/importation.hpp\"\n"},
      {"import/importation.cpp", "#include \"envois/depots.hpp\"\n"},
      {"import/autre.cpp", "#include \"envois/depots.hpp\"\n"},
  });
  EXPECT_EQ(analyser(racine).violations,
            (std::vector<std::string>{"couches : envois/depots.cpp:2 inclut import/importation.hpp (couche plus haute)",
                                      "couches : cycle : envois -> import -> envois\n"
                                      "  envois/depots.cpp:2 inclut import/importation.hpp\n"
                                      "  import/autre.cpp:1 inclut envois/depots.hpp"}));
}

TEST_F(ArbreCouches, CycleDeTroisNommeUneFois) {
  ecrire({
      {"miroir/a.cpp", "#include \"dossiers/b.hpp\"\n"},
      {"dossiers/b.cpp", "#include \"logiciels/c.hpp\"\n"},
      {"logiciels/c.cpp", "#include \"miroir/a.hpp\"\n"},
      {"fichiers/d.cpp", "#include \"miroir/a.hpp\"\n"},  // leads into the knot, not part of it
  });
  EXPECT_EQ(analyser(racine).violations,
            (std::vector<std::string>{"couches : dossiers/b.cpp:1 inclut logiciels/c.hpp (couche plus haute)",
                                      "couches : miroir/a.cpp:1 inclut dossiers/b.hpp (couche plus haute)",
                                      "couches : cycle : miroir -> dossiers -> logiciels -> miroir\n"
                                      "  miroir/a.cpp:1 inclut dossiers/b.hpp\n"
                                      "  dossiers/b.cpp:1 inclut logiciels/c.hpp\n"
                                      "  logiciels/c.cpp:1 inclut miroir/a.hpp"}));
}

TEST_F(ArbreCouches, ArbreEnOrdreAccepte) {
  ecrire({
      {"base/texte.cpp", "#include \"base/texte.hpp\"\n#include <string>\n"},
      {"plateforme/linux/bureau.cpp",
       "#include <gtk/gtk.h>\n#include \"plateforme/bureau.hpp\"\n#include \"base/url.hpp\"\n"},
      {"plateforme/essai/bureau_essai_test.cpp", "#include \"tests/contrat_bureau.hpp\"\n"},
      {"noyau/appli.cpp", "#include \"plateforme/bureau.hpp\"\n#include \"reglages_construction.hpp\"\n"},
      {"service/journal.cpp", "#include \"noyau/appli.hpp\"\n// #include \"app/appli.hpp\"\n"},
      {"service/journal_test.cpp", "#include \"tests/bac_a_sable.hpp\"\n#include \"service/journal.hpp\"\n"},
      {"envois/depots.cpp", "#include \"service/journal.hpp\"\n"},
      {"logiciels/programmes.cpp", "#include \"envois/depots.hpp\"\n#include \"envois/table.hpp\"\n"},
      {"miroir/passe.cpp", "#include \"envois/depots.hpp\"\n#include \"pont/webview.hpp\"\n"},
      {"pont/webview.cpp", "#include \"noyau/appli.hpp\"\n#include \"interface/x.hpp\"\n"},
      {"app/demarrer.cpp", "#include \"pont/webview.hpp\"\n#include \"miroir/passe.hpp\"\n#include \"base/texte.hpp\"\n"},
      {"service/notes.md", "#include \"app/appli.hpp\"\n"},
      {"tests/demarrage.hpp", "#include \"app/demarrer.hpp\"\n"},
      {"bench/demarrage.cpp", "#include \"app/demarrer.hpp\"\n"},
  });
  const auto analyse = analyser(racine);
  EXPECT_EQ(analyse.violations, std::vector<std::string>{});
  EXPECT_EQ(analyse.fichiers, 11);

  std::vector<std::string> aretes;
  for (const auto& a : analyse.aretes) aretes.push_back(a.de + " -> " + a.vers + " " + std::to_string(a.nombre));
  EXPECT_EQ(aretes, (std::vector<std::string>{
                        "plateforme -> base 1", "noyau -> plateforme 1", "service -> noyau 1", "pont -> noyau 1",
                        "envois -> service 1", "miroir -> pont 1", "miroir -> envois 1",
                        "logiciels -> envois 2", "app -> base 1", "app -> pont 1", "app -> miroir 1"}));
  EXPECT_EQ(analyse.aretes[7].exemple, "logiciels/programmes.cpp:1 inclut envois/depots.hpp");
}

TEST_F(ArbreCouches, GrapheUneFlecheParPaire) {
  ecrire({
      {"logiciels/a.cpp", "#include \"envois/x.hpp\"\n#include \"envois/y.hpp\"\n"},
      {"service/b.cpp", "#include \"app/z.hpp\"\n"},
  });
  EXPECT_EQ(en_dot(analyser(racine)),
            "digraph couches {\n"
            "  node [shape=box];\n"
            "  \"service\";\n"
            "  \"logiciels\";\n"
            "  \"service\" -> \"app\" [label=\"1\", color=red, fontcolor=red, constraint=false];\n"
            "  \"logiciels\" -> \"envois\" [label=\"2\"];\n"
            "}\n");
}

TEST_F(ArbreCouches, RacineSansCoucheRefusee) {
  ecrire("tests/x.cpp", "#include \"app/appli.hpp\"\n");
  EXPECT_THROW(analyser(racine), std::runtime_error);
  EXPECT_THROW(analyser(racine / "absent"), std::runtime_error);
}

}  // namespace
}  // namespace vrix::couches
