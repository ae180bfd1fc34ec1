/*
 * Checks the folder names and trees with fixed inputs and literal expected results, from single
 * names up to whole trees. The naming and tree tests touch no disk: registry maps, projects and
 * site folders are built in memory, partly by the helpers projet and chaine. The last test works
 * in a sandbox directory, because its subject is what gets created, counted and left behind after
 * a failure.
 */
#include "dossiers/dossier.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/texte.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::dossier {
namespace {

using namespace std::string_literals;
using activite::ProjetTrouve;

// A separator becomes " - " and the blanks around it merge, so "Démo: final/B" gives "Démo - final
// - B", while the hyphen of "Rock-Pop" is left alone. Trailing dots and blanks go, but leading
// dots stay when text follows them, as in "../../x".
TEST(NomDeDossier, TableDesTitres) {
  std::string longue;
  for (int i = 0; i < 250; ++i) longue += "é";
  const std::pair<std::string, std::string> cas[] = {
      {"Démo: final/B", "Démo - final - B"},
      {"  Beat \t 3  ", "Beat 3"},
      {"Live...", "Live"},
      {"...", "Sans nom"},
      {"Rock-Pop", "Rock-Pop"},
      {"Rock-Pop/Live", "Rock - Pop - Live"},
      {"AC/DC", "AC - DC"},
      {"a - b\\c", "a - b - c"},
      {"Face A . .", "Face A"},
      {"x\0y"s, "x y"},
      {"a\x7f" "b\u0085c\u00a0d", "a b c d"},
      {"", "Sans nom"},
      {".", "Sans nom"},
      {"..", "Sans nom"},
      {" \n\t ", "Sans nom"},
      {"/etc/passwd", "- etc - passwd"},
      {"../../x", ".. - .. - x"},
  };
  for (const auto& [titre, attendu] : cas) EXPECT_EQ(nom_de_dossier(titre), attendu) << titre;
  // 250 two-byte letters: 200 letters kept, cut between two of them.
  const std::string coupe = nom_de_dossier(longue);
  EXPECT_EQ(texte::vers_utf32(coupe).size(), 200u);
  // The cut counts letters, not bytes: 200 letters of two bytes each are the first 400 bytes.
  EXPECT_EQ(coupe, longue.substr(0, 400));
}

TEST(NomDeDossier, JamaisHorsDuDossierParent) {
  // The s suffix keeps the NUL inside the text; a plain literal would end there and test an empty
  // title.
  for (const std::string& t : {"/"s, "//"s, "a/../.."s, "\0"s, ".. "s, " ."s, "\\..\\"s, ":"s, "\xff/.."s}) {
    const std::string n = nom_de_dossier(t);
    EXPECT_EQ(n.find('/'), std::string::npos) << t;
    EXPECT_EQ(n.find('\0'), std::string::npos) << t;
    EXPECT_NE(n, "");
    EXPECT_NE(n, ".");
    EXPECT_NE(n, "..");
    // Joining with an absolute name would replace "/p" altogether, so this equality proves the
    // name stays below its parent.
    EXPECT_EQ(fs::path("/p") / n, fs::path("/p/" + n)) << t;
  }
}

ProjetTrouve projet(std::string id, std::string titre, std::string org, std::optional<std::string> slug) {
  return {.id = std::move(id), .titre = std::move(titre), .activite = "Studio", .org_id = std::move(org),
          .cree_le = "", .slug = std::move(slug), .fichiers = 0};
}

TEST(Arbre, LePlusPetitSlugGardeLeNomSimple) {
  const std::vector<ProjetTrouve> projets = {
      projet("p1", "Beat", "o1", "zz"),        projet("p2", "Beat", "o1", "aa"),
      projet("p3", "BEAT", "o1", "mm"),        projet("p4", "Beat", "o2", "zz"),
      projet("p5", "Démo", "o1", std::nullopt), projet("p6", "DÉMO", "o1", ""),
      projet("p0", "Démo", "o1", ""),          projet("p7", "Ailleurs/Là", "o1", "b"),
  };
  // In o1 the slugs aa, mm, zz rank p2, p3, p1, hence "Beat", "BEAT (2)", "Beat (3)": the number
  // follows the rank and the letter case stays that of the project's own title. p4 belongs to o2,
  // where the count starts afresh.
  const std::map<std::string, std::string> attendu = {
      {"p2", "Beat"},   {"p3", "BEAT (2)"}, {"p1", "Beat (3)"}, {"p4", "Beat"},
      // No slug sorts as empty; then the id decides.
      {"p0", "Démo"},   {"p5", "Démo (2)"}, {"p6", "DÉMO (3)"}, {"p7", "Ailleurs - Là"},
  };
  EXPECT_EQ(arbre(projets), attendu);
}

TEST(Libelle, BloqueParLeDossierDUnAutreProjetJamaisLeSien) {
  const fs::path parent = "/m/Son";
  EXPECT_EQ(libelle("Beat", parent, {}, "moi"), "Beat");
  EXPECT_EQ(libelle("Beat", parent, {{"/m/Son/Beat", "moi"}}, "moi"), "Beat");
  EXPECT_EQ(libelle("Beat", parent, {{"/m/Son/Beat", "autre"}}, "moi"), "Beat (2)");
  // Compared by their keys: letter case and a final separator do not count.
  EXPECT_EQ(libelle("Beat", parent, {{"/m/Son/beat/", "autre"}, {"/m/Son/Beat (2)", "moi"}}, "moi"), "Beat (2)");
  EXPECT_EQ(libelle("Beat", parent, {{"/m/Son/Beat", "a"}, {"/m/Son/BEAT (2)", "b"}}, "moi"), "Beat (3)");
  EXPECT_EQ(libelle("Beat", "/m/Autre", {{"/m/Son/Beat", "autre"}}, "moi"), "Beat");
  std::map<std::string, std::string> tous = {{"/m/Son/Beat", "x"}};
  // Going up to 1000 shows that a taken "Beat (999)" is still the answer and that the search does
  // not run past it.
  for (int n = 2; n <= 1000; ++n) tous.emplace("/m/Son/Beat (" + std::to_string(n) + ")", "x");
  EXPECT_EQ(libelle("Beat", parent, tous, "moi"), "Beat (999)");
  tous.erase("/m/Son/Beat (998)");
  EXPECT_EQ(libelle("Beat", parent, tous, "moi"), "Beat (998)");
}

TEST(NomDeSeance, DecalageDuPosteSinonCeluiDuTexte) {
  const auto heure = std::chrono::seconds(3600);
  EXPECT_EQ(nom_de_seance("2025-03-07T13:00:00Z", heure), "2025-03-07 14h00");
  EXPECT_EQ(nom_de_seance("2025-03-07T13:00:00+00:00", 2 * heure), "2025-03-07 15h00");
  // 23:30 at -01:00 is 00:30 UTC on the 8th, and one more hour gives 01h30: the date moves along
  // with the time.
  EXPECT_EQ(nom_de_seance("2025-03-07T23:30:00-01:00", heure), "2025-03-08 01h30");
  // Without an offset the text's own clock time is kept, and the 59 seconds are dropped, not
  // rounded up.
  EXPECT_EQ(nom_de_seance("2025-03-07T13:05:59+05:30", std::nullopt), "2025-03-07 13h05");
  EXPECT_EQ(nom_de_seance("2025-03-07", heure), "2025-03-07");
  EXPECT_EQ(nom_de_seance("demain: 14h", heure), "demain - 14h");
  // Cleaning first gives ".. - ..", then the trailing dots and blank are removed.
  EXPECT_EQ(nom_de_seance("../..", heure), ".. -");
}

// Builds one unbroken chain in which the first folder has no parent and the others hang from the
// one before; 32 levels with prefix "a" give a0 to a31.
std::vector<DossierDeFichiers> chaine(std::string prefixe, int niveaux, std::string projet) {
  std::vector<DossierDeFichiers> r;
  for (int i = 0; i < niveaux; ++i) {
    r.push_back({prefixe + std::to_string(i), projet, prefixe + std::to_string(i),
                 i == 0 ? std::nullopt : std::optional(prefixe + std::to_string(i - 1))});
  }
  return r;
}

TEST(ArbreDesSeances, ChainesEntieresSeulementPuisLesSeances) {
  const std::vector<ProjetTrouve> projets = {projet("p1", "Beat", "o", "b"), projet("p2", "Beat", "o", "a")};
  // d3 names a parent that is not in the list, and c1 and c2 name each other, so none of these
  // chains reaches a top folder and none may appear in the result.
  std::vector<DossierDeFichiers> dossiers = {
      {"d1", "p1", "Stems", std::nullopt},
      {"d2", "p1", "Drums/Kick", "d1"},
      {"d3", "p1", "Orphelin", "absent"},
      {"d4", "p2", "..", std::nullopt},
      {"c1", "p1", "Boucle", "c2"},
      {"c2", "p1", "Boucle", "c1"},
  };
  const auto l32 = chaine("a", 32, "p1");
  const auto l33 = chaine("b", 33, "p1");
  dossiers.insert(dossiers.end(), l32.begin(), l32.end());
  dossiers.insert(dossiers.end(), l33.begin(), l33.end());
  // No project has the id p9, so its session must give no entry.
  const std::vector<Seance> seances = {{"p1", "2025-03-07T13:00:00Z"}, {"p2", "x/y"}, {"p9", "2025-01-01T00:00Z"}};
  const auto entrees = arbre_des_seances(projets, dossiers, seances, std::chrono::seconds(3600));

  // p2 has the smaller slug and takes the plain "Beat", yet p1 comes first here: entries follow
  // the order of the projects given, and the comparison below is sensitive to order.
  std::vector<EntreeArbre> attendu = {
      {"Beat (2)", "p1"},
      {"Beat (2)/Stems", "p1"},
      {"Beat (2)/Stems/Drums - Kick", "p1"},
  };
  fs::path profond = "Beat (2)";
  for (int i = 0; i < 32; ++i) {
    profond /= "a" + std::to_string(i);
    attendu.push_back({profond, "p1"});
  }
  // b0…b31 are within 32 names; b32 needs 33 and is left out.
  fs::path presque = "Beat (2)";
  for (int i = 0; i < 32; ++i) {
    presque /= "b" + std::to_string(i);
    attendu.push_back({presque, "p1"});
  }
  attendu.push_back({"Beat (2)/Séances/2025-03-07 14h00", "p1"});
  attendu.push_back({"Beat", "p2"});
  attendu.push_back({"Beat/Sans nom", "p2"});
  attendu.push_back({"Beat/Séances/x - y", "p2"});
  EXPECT_EQ(entrees, attendu);
  for (const auto& e : entrees) {
    for (const auto& partie : e.chemin) EXPECT_TRUE(partie != ".." && partie != "." && partie != "/") << e.chemin;
  }
}

class CreerManquants : public essai::BacASable {};

TEST_F(CreerManquants, CreeLesAbsentsLesCompteUneFoisEtSArreteALaPremiereErreur) {
  const fs::path projet = racine / "Son" / "Beat";
  // With a fixed mask of 022, 0777 becomes the 0755 expected below, whatever mask the test run
  // started with.
  const mode_t avant = ::umask(022);
  const std::vector<fs::path> relatifs = {"", "Stems", "Stems/Drums", "Séances/2025-03-07 14h00", "Stems"};
  auto n = creer_manquants(projet, relatifs);
  ASSERT_TRUE(n) << n.error().message();
  // The empty path is the project folder itself. It counts with Stems, Drums and the session
  // folder; "Séances", made on the way as a parent, does not, nor does the repeated Stems.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(fs::status(projet / "Stems" / "Drums").permissions(), fs::perms(0755));
  EXPECT_TRUE(fs::is_directory(projet / "Séances" / "2025-03-07 14h00"));
  ::umask(avant);
  EXPECT_EQ(creer_manquants(projet, relatifs), 0u);

  // A file where a folder is wanted exists and counts as there; below it nothing can be made.
  std::ofstream(projet / "Fichier") << "x";
  auto echec = creer_manquants(projet, {"Fichier", "Neuf", "Fichier/Dessous", "Apres"});
  ASSERT_FALSE(echec);
  EXPECT_EQ(echec.error(), std::make_error_code(std::errc::not_a_directory));
  // What was made before the failure stays in place; "Apres", listed after it, is not attempted.
  EXPECT_TRUE(fs::is_directory(projet / "Neuf"));
  EXPECT_FALSE(fs::exists(projet / "Apres"));
}

}  // namespace
}  // namespace vrix::dossier
