/*
 * Checks render choices at three levels: their exact JSON text, the inputs the parser accepts or
 * refuses, and the state an application keeps. The plain tests call functions on strings alone,
 * while the ChoixRendus fixture works on a real file in the application's data folder. There
 * choisir changes one entry, lire gives back the resulting choices, and the file is read again to
 * compare the two.
 */
#include "logiciels/choix_rendus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::choix {
namespace {

// Sets the byte order of the entries: "B" comes before "a/Album", and "Z" before "z" and "é".
// Indentation is two spaces and no newline ends the text.
const std::string FICHIER = R"({
  "rendre_live": true,
  "projets_exclus": [
    "B",
    "a/Album",
    "b"
  ],
  "sessions": {
    "Z": false,
    "z": true,
    "é": false
  },
  "recopie_en_base": true
})";

TEST(FormatChoix, LeFichierOctetPourOctetEtRelu) {
  // The entries are given in another order than in FICHIER, so equal text shows that the writer's
  // order does not depend on how the value was built.
  const Choix c{.rendre_live = true,
                .projets_exclus = {"b", "a/Album", "B"},
                .sessions = {{"é", false}, {"z", true}, {"Z", false}},
                .recopie_en_base = true};
  EXPECT_EQ(serialiser(c), FICHIER);
  auto relu = analyser(FICHIER);
  ASSERT_TRUE(relu);
  EXPECT_EQ(*relu, c);
  EXPECT_EQ(serialiser(*relu), FICHIER);
  EXPECT_EQ(serialiser(Choix{}),
            "{\n  \"rendre_live\": false,\n  \"projets_exclus\": [],\n  \"sessions\": {},\n  \"recopie_en_base\": false\n}");
}

TEST(FormatChoix, LecturesAccepteesEtRefusees) {
  // Two layouts are read: an object by key, and an array by position in the order rendre_live,
  // projets_exclus, sessions, recopie_en_base. A short array leaves the rest at their defaults,
  // but a fifth element is refused. Unknown keys are ignored and repeated projects merge, whereas
  // a repeated key is refused at both levels.
  const std::vector<std::pair<std::string, std::optional<Choix>>> cas = {
      {R"({"rendre_live":true})", Choix{.rendre_live = true}},
      {"{}", Choix{}},
      {R"({"sessions":{"s":true},"autre":[1,2]})", Choix{.sessions = {{"s", true}}}},
      {R"({"projets_exclus":["a","a","b"]})", Choix{.projets_exclus = {"a", "b"}}},
      {"[]", Choix{}},
      {"[true]", Choix{.rendre_live = true}},
      {R"([false,["p"],{"s":false},true])", Choix{.projets_exclus = {"p"}, .sessions = {{"s", false}}, .recopie_en_base = true}},
      {R"([false,[],{},false,1])", std::nullopt},
      {R"({"rendre_live":true,"rendre_live":false})", std::nullopt},
      {R"({"sessions":{"s":true,"s":false}})", std::nullopt},
      {R"({"rendre_live":"oui"})", std::nullopt},
      {R"({"rendre_live":null})", std::nullopt},
      {R"({"projets_exclus":[1]})", std::nullopt},
      {R"({"sessions":{"s":1}})", std::nullopt},
      {R"({} {})", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(analyser(texte), attendu) << texte;
}

class ChoixRendus : public essai::AppliEssai {
 protected:
  fs::path fichier() const { return donnees() / "rendus-choix.json"; }
};

TEST_F(ChoixRendus, SeulRendreLiveSeLitAvecLeResteParDefautEtSeReecritEntier) {
  ecrire(fichier(), R"({"rendre_live":true})");
  EXPECT_EQ(choix::lire(*app), Choix{.rendre_live = true});
  ASSERT_TRUE(enregistrer(*app, choix::lire(*app)));
  EXPECT_EQ(essai::BacASable::lire(fichier()),
            "{\n  \"rendre_live\": true,\n  \"projets_exclus\": [],\n  \"sessions\": {},\n  \"recopie_en_base\": false\n}");
}

TEST_F(ChoixRendus, UnFichierIllisibleEstMisDeCote) {
  // The repeated key makes the whole text refused, so lire falls back to the defaults and the
  // original bytes move to the ".illisible" name. The next choice then starts a fresh file.
  ecrire(fichier(), R"({"rendre_live":true,"rendre_live":true})");
  EXPECT_EQ(choix::lire(*app), Choix{});
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_EQ(essai::BacASable::lire(donnees() / "rendus-choix.json.illisible"), R"({"rendre_live":true,"rendre_live":true})");
  ASSERT_TRUE(choisir(*app, "projet", "a/B", false));
  EXPECT_EQ(choix::lire(*app).projets_exclus, std::set<std::string>{"a/B"});
}

TEST_F(ChoixRendus, ChoisirProjetsEtSessions) {
  ASSERT_TRUE(choisir(*app, "projet", "x/Album", false));
  ASSERT_TRUE(choisir(*app, "projet", "x/Album", false));
  ASSERT_TRUE(choisir(*app, "projet", "y/Autre", false));
  ASSERT_TRUE(choisir(*app, "projet", "y/Autre", true));
  // Only exclusions are stored for projects, so choosing to render one that was never excluded
  // adds nothing.
  ASSERT_TRUE(choisir(*app, "projet", "jamais", true));
  // Only the exact word "projet" reaches the exclusions. "Projet" is taken as a session, where
  // true and false are both stored: s/1 goes from false to true.
  ASSERT_TRUE(choisir(*app, "Projet", "s/1", false));
  ASSERT_TRUE(choisir(*app, "session", "s/2", true));
  ASSERT_TRUE(choisir(*app, "session", "s/1", true));
  const Choix attendu{.projets_exclus = {"x/Album"}, .sessions = {{"s/1", true}, {"s/2", true}}};
  EXPECT_EQ(choix::lire(*app), attendu);
  EXPECT_EQ(analyser(essai::BacASable::lire(fichier())), attendu);
}

TEST_F(ChoixRendus, UnEchecDEcritureGardeLesChoixTenus) {
  ASSERT_TRUE(choisir(*app, "session", "a", true));
  fs::remove(fichier());
  // A folder that is not empty now holds the file's name, so the write cannot succeed; the choice
  // for "b" must then stay out of memory too.
  fs::create_directories(fichier() / "x");
  auto r = choisir(*app, "session", "b", true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(choix::lire(*app).sessions, (std::map<std::string, bool>{{"a", true}}));
}

TEST(LigneDeChoix, GenreNomFinalEtIssue) {
  // The name shown is what follows the last slash, so "a/" gives an empty one.
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> cas = {
      {"projet", "m/Album", false, "choix : projet « Album » ne sera pas rendu"},
      {"projet", "Album", true, "choix : projet « Album » à rendre"},
      {"Projet", "a/b/Séance", true, "choix : session « Séance » à rendre"},
      {"session", "a/", false, "choix : session «  » ne sera pas rendu"},
  };
  for (const auto& [genre, cle, rendre, ligne] : cas) EXPECT_EQ(ligne_de_choix(genre, cle, rendre), ligne);
}

TEST(VersionLive, LeMotLiveEntreDesBornes) {
  // Digits, "_", "-" and brackets end a word, and a combining accent does not break the match.
  // Letters do not end it, even outside ASCII, as "ΩLive" shows below.
  for (const char* nom : {"Live 2", "Set_LIVE", "Concert (Live)", "LIVE", "Live2", "live-à-Paris", "Li\u0308ve"}) {
    EXPECT_TRUE(est_version_live(nom)) << nom;
  }
  for (const char* nom : {"Olive", "Livestream", "Delivery", "Relive", "Set", "", "ΩLive"}) {
    EXPECT_FALSE(est_version_live(nom)) << nom;
  }
}

}  // namespace
}  // namespace vrix::choix
