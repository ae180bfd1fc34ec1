/*
 * Checks the settings file from both sides: texts placed in the data folder and read through
 * lire_config, and records written by ecrire_config and compared byte for byte. Reading is tried
 * with no file, with refused texts, with the two required keys and with all ten. Writing is tried
 * on a file already in the written form, which must come back identical, and on one with an
 * unknown key, which must lose it.
 */
#include "service/studio.hpp"

#include <gtest/gtest.h>

#include "tests/appli_essai.hpp"

namespace vrix::studio {
namespace {

class ConfigStudio : public essai::AppliEssai {
 protected:
  // Goes through the real file rather than analyser_config, so path, reading and rules are checked
  // together. Each call sets the whole text anew, which lets a test loop over many.
  std::optional<Config> lire_texte(std::string_view texte) {
    ecrire(donnees() / "studio-artists.json", texte);
    return lire_config(*app);
  }
};

TEST_F(ConfigStudio, FichiersSansConfiguration) {
  EXPECT_EQ(chemin_config(*app), donnees() / "studio-artists.json");
  // No file exists yet, a different case from the empty file that opens the list below.
  EXPECT_FALSE(lire_config(*app));
  // Beyond texts that are no JSON at all, these miss a required key, give one a wrong type or
  // twice, or put something after the object. The value 1.0 is refused although it is whole, since
  // a counter must be written without a fraction.
  const std::vector<std::string> invalides = {
      "",
      "   \n",
      R"({"racine":"/s"})",
      R"({"actif":true})",
      R"({"racine":"/s","actif":true,"lots":-1})",
      R"({"racine":"/s","actif":true,"lots":1.5})",
      R"({"racine":"/s","actif":true,"lots":1.0})",
      R"({"racine":"/s","actif":true,"erreurs":null})",
      R"({"racine":"/s","actif":true,"octets_montes":"3"})",
      R"({"racine":"/s","actif":true,"depuis":-3})",
      R"({"racine":"/s","actif":true,"seulement":["a",2]})",
      R"({"racine":"/s","actif":true,"seulement":"a"})",
      R"({"racine":"/s","actif":"oui"})",
      R"({"racine":3,"actif":true})",
      R"({"racine":"/s","actif":true,"sans_attendre":1})",
      R"({"racine":"/s","actif":true,"racine":"/t"})",
      R"({"racine":"/s","actif":true} {})",
      R"({"racine":"/s","actif":true}x)",
      R"(["/s",true])",
  };
  for (const auto& t : invalides) EXPECT_FALSE(lire_texte(t)) << t;
}

TEST_F(ConfigStudio, RacineEtActifSeulsLusAvecLesValeursParDefaut) {
  auto c = lire_texte(R"({"racine":"/Studio","actif":false,"inconnue":{"x":1}})");
  ASSERT_TRUE(c);
  // Every field but `racine` keeps its default, the unknown key leaves no trace, and a null
  // `depuis` reads like a missing one.
  Config attendu;
  attendu.racine = "/Studio";
  EXPECT_EQ(*c, attendu);
  EXPECT_EQ(lire_texte(R"({"racine":"/Studio","actif":false,"depuis":null})"), attendu);
}

TEST_F(ConfigStudio, ToutesLesCles) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so a detour through a signed or
  // floating type would show. The space after the closing brace is accepted, unlike other trailing
  // text.
  auto c = lire_texte(R"({
  "racine": "/Studio",
  "actif": true,
  "seulement": ["Ana", "Bé"],
  "octets_montes": 18446744073709551615,
  "fichiers_montes": 2,
  "projets_crees": 3,
  "erreurs": 4,
  "lots": 5,
  "depuis": 1700000000,
  "sans_attendre": true
} )");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Config{"/Studio", true, {"Ana", "Bé"}, 18446744073709551615ull, 2, 3, 4, 5, 1700000000, true}));
}

// The file as the application writes it: read and written back, the same bytes.
TEST_F(ConfigStudio, UneFicheLueEtRecriteGardeSesOctets) {
  // The second name mixes characters that must be escaped (quote, backslash, tab) with two that
  // must stay as they are (slash and euro sign).
  const std::string ecrit = "{\n"
                            "  \"racine\": \"/Studio/Régie\",\n"
                            "  \"actif\": true,\n"
                            "  \"seulement\": [\n"
                            "    \"Ana\",\n"
                            "    \"Bé \\\"Quote\\\" \\\\ / \\t€\"\n"
                            "  ],\n"
                            "  \"octets_montes\": 18446744073709551615,\n"
                            "  \"fichiers_montes\": 2,\n"
                            "  \"projets_crees\": 3,\n"
                            "  \"erreurs\": 4,\n"
                            "  \"lots\": 5,\n"
                            "  \"depuis\": 1700000000,\n"
                            "  \"sans_attendre\": true\n"
                            "}";
  auto c = lire_texte(ecrit);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seulement.at(1), "Bé \"Quote\" \\ / \t€");
  ecrire_config(*app, *c);
  EXPECT_EQ(lire(donnees() / "studio-artists.json"), ecrit);
  EXPECT_EQ(texte_config(*c), ecrit);
}

TEST_F(ConfigStudio, LaReecritureDonneLesDixClesEtOublieLesAutres) {
  // `actif` stands before `racine` here, so the text below also shows that the written order does
  // not follow the order read.
  auto c = lire_texte(R"({"inconnue":[1,2],"actif":false,"racine":"/Régie"})");
  ASSERT_TRUE(c);
  ecrire_config(*app, *c);
  EXPECT_EQ(lire(donnees() / "studio-artists.json"), "{\n"
                                                     "  \"racine\": \"/Régie\",\n"
                                                     "  \"actif\": false,\n"
                                                     "  \"seulement\": [],\n"
                                                     "  \"octets_montes\": 0,\n"
                                                     "  \"fichiers_montes\": 0,\n"
                                                     "  \"projets_crees\": 0,\n"
                                                     "  \"erreurs\": 0,\n"
                                                     "  \"lots\": 0,\n"
                                                     "  \"depuis\": null,\n"
                                                     "  \"sans_attendre\": false\n"
                                                     "}");
  EXPECT_EQ(lire_config(*app), c);
  // Nothing is left beside it.
  std::size_t entrees = 0;
  // Each comparison adds one or zero: a leftover temporary file whose name starts with "studio"
  // would make the sum two.
  for (const auto& e : fs::directory_iterator(donnees())) entrees += e.path().filename().string().starts_with("studio");
  EXPECT_EQ(entrees, 1u);
}

}  // namespace
}  // namespace vrix::studio
