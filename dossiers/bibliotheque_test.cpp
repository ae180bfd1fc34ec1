/*
 * Checks the placing and numbering of projects, the links file and the name filters. The Places
 * tests compare computed lists without touching the disk. The Relier tests call relier, then read
 * the links file, the project folder and the journal to see what was left there. The filter tests
 * use literal names and paths, plus a test folder where the disk matters.
 */
#include "dossiers/bibliotheque.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <thread>

#include "miroir/descente.hpp"
#include "miroir/passe_stockage.hpp"
#include "noyau/appli.hpp"
#include "service/ableton.hpp"
#include "tests/appli_paresseuse.hpp"

namespace vrix::bibliotheque {
namespace {

using V = std::vector<std::string>;
using rangement::ArbreDuSite;
using rangement::ProjetDuSite;

// With sorti set, the project is expected under "Sortis" instead of "En cours".
ProjetDuSite projet(std::string titre, V dossiers, bool sorti = false) {
  return {.titre = std::move(titre), .dossiers = std::move(dossiers), .parent = std::nullopt, .sorti = sorti};
}

TEST(Places, TableDesCas) {
  struct Cas {
    const char* quoi;
    ArbreDuSite arbre;
    bool studio;
    std::vector<PlaceProjet> attendu;
  };
  const std::vector<Cas> cas = {
      {"Démo et demo au même endroit",
       {{"b", projet("demo", {})}, {"a", projet("Démo", {})}},
       false,
       {{"a", "Démo", {"En cours"}}, {"b", "demo (2)", {"En cours"}}}},
      {"trois A et un A (2)",
       {{"1", projet("A", {})}, {"2", projet("A", {})}, {"3", projet("A", {})}, {"4", projet("A (2)", {})}},
       false,
       {{"1", "A", {"En cours"}}, {"2", "A (3)", {"En cours"}}, {"3", "A (4)", {"En cours"}},
        {"4", "A (2)", {"En cours"}}}},
      {"un projet nommé comme un dossier de la bibliothèque",
       {{"1", projet("Maquettes", {})}, {"2", projet("X", {"Maquettes"})}, {"3", projet("Maquettes", {})}},
       false,
       {{"1", "Maquettes", {"En cours"}}, {"2", "X", {"En cours", "Maquettes"}}, {"3", "Maquettes", {"En cours"}}}},
      {"rubrique spéciale écrite autrement",
       {{"1", projet("T", {"idees", "Maquettes"})}},
       false,
       {{"1", "T", {"Idées", "Maquettes"}}}},
      {"studio",
       {{"1", projet("T", {"Artiste X", "Concerts", "2024"})}, {"2", projet("U", {"Artiste X", "Démos"})}},
       true,
       {{"1", "T", {"Artiste X", "Concerts", "2024"}}, {"2", "U", {"Artiste X", "En cours", "Démos"}}}},
      {"sorti", {{"1", projet("T", {"Album"}, true)}}, false, {{"1", "T", {"Sortis", "Album"}}}},
      {"titre du site avec des séparateurs",
       {{"1", projet("../x/y", {})}},
       false,
       {{"1", descente::nom_local("../x/y"), {"En cours"}}}},
  };
  // The whole list is compared, so order, numbers and places count together; quoi names the
  // failing case.
  for (const auto& c : cas) EXPECT_EQ(places(c.arbre, c.studio), c.attendu) << c.quoi;
}

TEST(Places, TitreNeQuitteJamaisSaPlace) {
  const auto p = places({{"1", projet("../x/y", {})}}, false);
  ASSERT_EQ(p.size(), 1u);
  // The exact replacement is left to nom_local; what matters here is that the title stays one path
  // component and does not climb to the parent.
  EXPECT_EQ(p[0].titre.find('/'), std::string::npos);
  EXPECT_NE(p[0].titre, "..");
}

TEST(Places, BeaucoupDeTitresEgaux) {
  ArbreDuSite arbre;
  // Five digits keep text order equal to number order, so index 1 gets (2) and index 19999 gets
  // (20000). Trying from 2 again for each title would take about 200 million attempts.
  for (int i = 0; i < 20000; ++i) arbre[fmt::format("{:05}", i)] = projet("Même", {});
  const auto p = places(arbre, false);
  ASSERT_EQ(p.size(), 20000u);
  EXPECT_EQ(p[0].titre, "Même");
  EXPECT_EQ(p[1].titre, "Même (2)");
  EXPECT_EQ(p.back().titre, "Même (20000)");
}

class Relier : public essai::AppliParesseuse {
 protected:
  fs::path fichier() const { return donnees() / "bibliotheque-liens.json"; }
  fs::path dossier(const std::string& nom) {
    const auto d = maison / "VRIX/En cours" / nom;
    fs::create_directories(d);
    return d;
  }
};

TEST_F(Relier, HuitFilsNePerdentAucunLien) {
  std::vector<fs::path> dossiers;
  for (int i = 0; i < 8; ++i) dossiers.push_back(dossier(fmt::format("P{}", i)));
  // The first call to app() in this test happens here, on one thread, before the eight share it.
  app();
  {
    // The threads join when the vector leaves this block, so the reads below come after every
    // write.
    std::vector<std::jthread> fils;
    for (int i = 0; i < 8; ++i) fils.emplace_back([&, i] { relier(app(), fmt::format("p{}", i), dossiers[i]); });
  }
  const auto liens = lire_liens(app());
  ASSERT_EQ(liens.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(liens.at(fmt::format("p{}", i)), dossiers[i].string());
  EXPECT_NE(lire(fichier()).find("\n  \""), std::string::npos) << "deux espaces d'indentation";
  EXPECT_NE(journal().find("bibliothèque : « " + dossiers[0].string() + " » gardé sur ce Mac"), std::string::npos);
}

TEST_F(Relier, FichierIllisibleJamaisRecrit) {
  const auto d = dossier("Beat");
  fs::create_directories(donnees());
  // Valid JSON, but an array where the links need an object.
  ecrire(fichier(), R"(["/a"])");
  EXPECT_TRUE(lire_liens(app()).empty());
  relier(app(), "p1", d);
  EXPECT_EQ(lire(fichier()), R"(["/a"])");
  const std::string debut =
      "bibliothèque : « " + d.string() + " » pas relié (bibliotheque-liens.json illisible, rien n'est récrit (";
  EXPECT_NE(journal().find(debut), std::string::npos) << journal();
  EXPECT_FALSE(fs::exists(d / "Ableton Project Info"));

  // Forgetting a link meets the same refusal, so this path does not rewrite the file either.
  auto oubli = stockage::oublier_lien(app(), "p1");
  ASSERT_FALSE(oubli);
  EXPECT_TRUE(oubli.error().starts_with("bibliotheque-liens.json illisible, rien n'est récrit (")) << oubli.error();
  EXPECT_EQ(lire(fichier()), R"(["/a"])");
}

TEST_F(Relier, PoseLesInfosLiveUneFois) {
  const auto d = dossier("Chanson");
  ecrire(d / "Song.als", "x");
  relier(app(), "p1", d);
  const auto cfg = d / "Ableton Project Info/Project8_1.cfg";
  ASSERT_TRUE(fs::exists(cfg));
  EXPECT_EQ(fs::file_size(cfg), 467u);
  // The mask keeps the permission bits: the owner reads and writes, and nobody else has a bit set.
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(lire(cfg), std::string(ableton::contenu_cfg().begin(), ableton::contenu_cfg().end()));
  const std::string ligne = "bibliothèque : « Ableton Project Info » posé dans « " + d.string() + " »";
  auto j = journal();
  EXPECT_NE(j.find(ligne), std::string::npos) << j;

  relier(app(), "p1", d);
  j = journal();
  // The first and the last occurrence are the same one, so the second call placed nothing; the
  // earlier check rules out that both are npos.
  EXPECT_EQ(j.find(ligne), j.rfind(ligne)) << "une seule pose";
  EXPECT_EQ(lire_liens(app()).at("p1"), d.string());
}

TEST_F(Relier, CheminNonUtf8AvecCaracteresDeRemplacement) {
  // 0xFF never occurs in valid UTF-8. The links file gets U+FFFD, written EF BF BD, in its place,
  // since JSON text must be valid UTF-8.
  const auto d = dossier("Mauvais\xff");
  relier(app(), "p1", d);
  const auto j = nlohmann::json::parse(lire(fichier()));
  EXPECT_EQ(j.at("p1"), (maison / "VRIX/En cours/Mauvais\xEF\xBF\xBD").string());
}

class Filtres : public essai::BacASable {};

TEST_F(Filtres, AEcarter) {
  EXPECT_TRUE(a_ecarter("/Users/x/.Trash/Beat"));
  EXPECT_TRUE(a_ecarter("/Users/x/Library/CloudStorage/Drive/Beat"));
  EXPECT_TRUE(a_ecarter((maison / ".local/share/Trash/files/Beat").string()));
  // On a mounted volume the trash folder's name carries the user's id, so the test reads it from
  // the process.
  EXPECT_TRUE(a_ecarter("/media/disque/.Trash-" + std::to_string(::getuid()) + "/files/Beat"));
  EXPECT_TRUE(a_ecarter("/m/_Exports 2024-01-01/Beat"));
  EXPECT_FALSE(a_ecarter((maison / "VRIX/En cours/Beat").string()));
  // The trash folder itself is not set aside, only what lies in it; the next case shows that the
  // match on .Trash minds the case.
  EXPECT_FALSE(a_ecarter((maison / ".local/share/Trash").string()));
  EXPECT_FALSE(a_ecarter("/m/.trash/Beat"));
}

TEST(FiltresNoms, SetRenommable) {
  // Only the last word of the stem is compared, and as a whole word: Olden is not old.
  const std::vector<std::pair<const char*, bool>> cas = {
      {"Song.als", true},
      {"Song live.als", false},
      {"Song OLD.als", false},
      {"Song (plugins à jour).als", false},
      {"Song [copie 2024-03-07 14h05].als", false},
      // The key keeps its accents: only the plain word is a take.
      {"Song réel.als", true},
      {"Song reel.als", false},
      {"Song Reels.als", false},
      {"Olden.als", true},
      {"Song live.ALS", true},
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(set_renommable(nom), attendu) << nom;
}

TEST(FiltresNoms, FichiersDuFinderEtLiens) {
  EXPECT_TRUE(est_fichier_finder(".DS_Store"));
  EXPECT_TRUE(est_fichier_finder("Icon\r"));
  EXPECT_FALSE(est_fichier_finder("Icon"));
  EXPECT_FALSE(est_fichier_finder(".ds_store"));

  const std::map<std::string, std::string> liens{{"p1", "/a"}, {"12", "/b"}};
  using L = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(lien_de_ligne(liens, {{"id", "p1"}}), (L{{"p1", "/a"}}));
  // The map holds a key "12", yet the number 12 does not match it.
  EXPECT_EQ(lien_de_ligne(liens, {{"id", 12}}), std::nullopt);
  EXPECT_EQ(lien_de_ligne(liens, {{"id", "p2"}}), std::nullopt);
  EXPECT_EQ(lien_de_ligne(liens, nlohmann::json::object()), std::nullopt);
}

TEST_F(Filtres, SetsDuDossier) {
  const auto d = racine / "p";
  // A folder whose name ends in .als is listed too, as only the name is tested.
  fs::create_directories(d / "Dossier.als");
  for (const char* nom : {"A.als", "B.ALS", ".C.als", "D.wav", "E.als.bak"}) ecrire(d / nom, "");
  auto sets = sets_du_dossier(d);
  // Directory iteration gives no fixed order.
  std::ranges::sort(sets);
  EXPECT_EQ(sets, (V{"A.als", "B.ALS", "Dossier.als"}));
  EXPECT_TRUE(sets_du_dossier(racine / "absent").empty());
}

}  // namespace
}  // namespace vrix::bibliotheque
