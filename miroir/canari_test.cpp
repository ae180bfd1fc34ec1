/*
 * Tests the reading of the check record, its sentence and the disk count. The first cases are
 * tables of inputs and expected results that need no file. LireBilan then goes through the
 * application's data folder, and CompterDisque builds a real tree in a sandbox with files, ignored
 * names and links. Records are compared whole with the defaulted equality, so a member read
 * wrongly fails the case even if the others are right.
 */
#include "miroir/canari.hpp"

#include <gtest/gtest.h>

#include "tests/appli_essai.hpp"

namespace vrix::canari {
namespace {

// The entries are blank or identical, because phrase looks at how many there are and not at what
// they hold.
Bilan bilan_de(std::size_t ecarts, std::size_t sans_projet, std::uint64_t identiques,
               std::optional<std::string> erreur = std::nullopt) {
  Bilan b;
  b.identiques = identiques;
  b.ecarts.resize(ecarts);
  b.sans_projet.resize(sans_projet, "/m/x");
  b.erreur = std::move(erreur);
  return b;
}

// Covers 0, 1 and 2 on both sides of each plural. The last two cases show that an error wins over
// the counts, and that it is its presence that matters: an empty text is enough.
TEST(Phrase, AccordsEtErreur) {
  const std::vector<std::pair<Bilan, const char*>> cas = {
      {bilan_de(0, 0, 0), "Dossier et site identiques (0 projet)."},
      {bilan_de(0, 0, 1), "Dossier et site identiques (1 projet)."},
      {bilan_de(0, 0, 2), "Dossier et site identiques (2 projets)."},
      {bilan_de(0, 0, 12), "Dossier et site identiques (12 projets)."},
      {bilan_de(1, 0, 5), "1 projet ne correspond pas (5 identiques)."},
      {bilan_de(2, 0, 0), "2 projets ne correspondent pas (0 identique)."},
      {bilan_de(3, 1, 1), "3 projets ne correspondent pas, 1 dossier sans projet sur le site (1 identique)."},
      {bilan_de(0, 2, 0), "2 dossiers sans projet sur le site (0 identique)."},
      {bilan_de(0, 2, 7), "2 dossiers sans projet sur le site (7 identiques)."},
      {bilan_de(3, 2, 0, "réseau coupé"), "Pas pu se faire."},
      {bilan_de(0, 0, 4, ""), "Pas pu se faire."},
  };
  for (const auto& [b, attendu] : cas) {
    EXPECT_EQ(phrase(b), attendu) << b.ecarts.size() << " " << b.sans_projet.size() << " " << b.identiques;
  }
}

TEST(Compte, FormeDuJournal) {
  EXPECT_EQ(en_texte({3, 15}), "Compte { fichiers: 3, octets: 15 }");
  // The largest 64-bit value shows that the count is printed unsigned and not narrowed on the way.
  EXPECT_EQ(en_texte({0, 18446744073709551615u}), "Compte { fichiers: 0, octets: 18446744073709551615 }");
}

// The record of every complete case below.
Bilan complet() {
  // No member keeps its default, so a value the reader forgot to store cannot go unnoticed. The
  // disk and site counts also differ, which would reveal a swap.
  Bilan b;
  b.quand = 1700000000;
  b.org = "o1,o2";
  b.identiques = 4;
  b.ecarts = {{"/m/Beat", "p1", {3, 300}, {2, 200}}};
  b.sans_projet = {"/m/Seul"};
  b.erreur = "coupé";
  b.ecarts_de_place = 2;
  return b;
}

// Pairs a text with the record it must give, none meaning refused. Each refused text departs from
// a readable one in a single respect where possible, such as one missing key, one repeated key or
// one wrong type, so a failure points to the rule concerned.
TEST(AnalyserBilan, FormesAccepteesEtRefusees) {
  const std::string ecart = R"({"dossier":"/m/Beat","projet":"p1","disque":{"fichiers":3,"octets":300},"site":{"fichiers":2,"octets":200}})";
  // Writes the five required members and leaves the end to the caller: `fin` starts with a comma
  // and holds the optional members, or a repeated one.
  const auto objet = [&](const std::string& fin) {
    return R"({"quand":1700000000,"org":"o1,o2","identiques":4,"ecarts":[)" + ecart +
           R"(],"sans_projet":["/m/Seul"])" + fin + "}";
  };
  const std::string entier = objet(R"(,"erreur":"coupé","ecarts_de_place":2)");
  // Expected both when `erreur` is left out and when it is null.
  Bilan sans_erreur = complet();
  sans_erreur.erreur.reset();
  // Leaving out the number of folders out of place reads as 0.
  Bilan sans_place = complet();
  sans_place.ecarts_de_place = 0;
  // Filled by position, in the same order as the array form `[1,"o",0,[],[],null,0]` it is
  // compared with.
  Bilan vide = {1, "o", 0, {}, {}, std::nullopt, 0};

  const std::vector<std::pair<std::string, std::optional<Bilan>>> cas = {
      {entier, complet()},
      {entier + " \n\t\r\n", complet()},
      // Any key order, other keys ignored.
      {R"({"ecarts_de_place":2,"autre":[1,{"x":null}],"erreur":"coupé","sans_projet":["/m/Seul"],"ecarts":[)" + ecart +
           R"(],"identiques":4,"org":"o1,o2","quand":1700000000})",
       complet()},
      {objet(R"(,"erreur":"coupé")"), sans_place},
      {objet(R"(,"ecarts_de_place":2)"), sans_erreur},
      {objet(R"(,"erreur":null,"ecarts_de_place":2)"), sans_erreur},
      {R"([1,"o",0,[],[],null,0])", vide},
      {R"([1700000000,"o1,o2",4,[)" + ecart + R"(],["/m/Seul"],"coupé",2])", complet()},
      // Nested records read like the whole.
      {R"([1700000000,"o1,o2",4,[["/m/Beat","p1",[3,300],{"octets":200,"fichiers":2}]],["/m/Seul"],"coupé",2])",
       complet()},
      // Refused.
      {R"({"org":"o","identiques":0,"ecarts":[],"sans_projet":[]})", std::nullopt},  // no quand
      {R"({"quand":1,"identiques":0,"ecarts":[],"sans_projet":[]})", std::nullopt},  // no org
      {R"({"quand":1,"org":"o","identiques":0,"ecarts":[]})", std::nullopt},
      {R"({"quand":1,"quand":1,"org":"o","identiques":0,"ecarts":[],"sans_projet":[]})", std::nullopt},
      {objet(R"(,"erreur":"a","erreur":"b")"), std::nullopt},
      {R"({"quand":1,"org":"o","identiques":0,"ecarts":[{"dossier":"d","dossier":"d","projet":"p","disque":[0,0],"site":[0,0]}],"sans_projet":[]})",
       std::nullopt},
      {entier + " x", std::nullopt},
      {entier + entier, std::nullopt},
      {R"([1,"o",0,[],[],null])", std::nullopt},
      {R"([1,"o",0,[],[],null,0,0])", std::nullopt},
      {R"({"quand":-1,"org":"o","identiques":0,"ecarts":[],"sans_projet":[]})", std::nullopt},
      {R"({"quand":1.5,"org":"o","identiques":0,"ecarts":[],"sans_projet":[]})", std::nullopt},
      {R"({"quand":"1","org":"o","identiques":0,"ecarts":[],"sans_projet":[]})", std::nullopt},
      {R"({"quand":1,"org":"o","identiques":0,"ecarts":[],"sans_projet":[],"ecarts_de_place":null})", std::nullopt},
      {R"({"quand":1,"org":"o","identiques":0,"ecarts":[],"sans_projet":[3]})", std::nullopt},
      {R"({"quand":1,"org":"o","identiques":0,"ecarts":[{"dossier":"d","projet":"p","disque":[0,0]}],"sans_projet":[]})",
       std::nullopt},
      {R"({"quand":1,"org":"o","identiques":0,"ecarts":[],"sans_projet":[],"erreur":5})", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  // The text is printed on failure, since the cases have no names.
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(analyser_bilan(texte), attendu) << texte;
}

class LireBilan : public essai::AppliEssai {};

// Follows one path through its states in order: no file, a readable record, the same record with
// something after it, then a folder in its place. Only the second gives a record.
TEST_F(LireBilan, LeFichierDuDossierDesDonnees) {
  auto chemin = chemin_bilan(*app);
  ASSERT_TRUE(chemin);
  EXPECT_EQ(*chemin, donnees() / "canari.json");
  // Must come before the first write, which brings the folder into being.
  EXPECT_FALSE(fs::exists(donnees()));  // not created to answer
  EXPECT_EQ(lire_bilan(*app), std::nullopt);
  // The two optional members are absent, so this also reads the shortest object form through the
  // file.
  ecrire(*chemin, R"({"quand":1,"org":"o","identiques":3,"ecarts":[],"sans_projet":[]})");
  auto lu = lire_bilan(*app);
  ASSERT_TRUE(lu);
  EXPECT_EQ(phrase(*lu), "Dossier et site identiques (3 projets).");
  ecrire(*chemin, R"({"quand":1,"org":"o","identiques":3,"ecarts":[],"sans_projet":[]} {})");
  EXPECT_EQ(lire_bilan(*app), std::nullopt);
  fs::remove(*chemin);
  fs::create_directory(*chemin);  // unreadable as a file
  EXPECT_EQ(lire_bilan(*app), std::nullopt);
}

class CompterDisque : public essai::BacASable {};

// Three files count: a.wav with 3 bytes, b.wav with 5 and c.wav with 7, hence 15. Everything else
// in the tree would raise the total if its rule were lost.
TEST_F(CompterDisque, SousDossiersNomsIgnoresVidesEtLiens) {
  const fs::path p = racine / "Beat";
  ecrire(p / "a.wav", "abc");
  ecrire(p / "Sub" / "b.wav", "12345");
  ecrire(p / "Sub" / "Deep" / "Deeper" / "c.wav", "1234567");
  ecrire(p / ".DS_Store", "0123456789");
  ecrire(p / "Sub" / "._b.wav", "abcd");
  ecrire(p / "._Cache" / "d.wav", "abcd");  // an ignored folder is not walked
  // An empty file is left out of the number of files too, not just of the bytes.
  ecrire(p / "vide.wav", "");
  fs::create_directories(p / "Sub" / "Vide");
  fs::create_directory_symlink(p, p / "Sub" / "Deep" / "boucle");  // above it: never followed
  fs::create_symlink(p / "a.wav", p / "lien.wav");
  // The target lies outside the project; following the link would add e.wav and its 6 bytes.
  fs::create_directory_symlink(racine / "ailleurs", p / "ailleurs");
  ecrire(racine / "ailleurs" / "e.wav", "abcdef");
  EXPECT_EQ(compter_disque(p), (Compte{3, 15}));
  // Starting one level lower leaves out a.wav: 5 and 7 make 12.
  EXPECT_EQ(compter_disque(p / "Sub"), (Compte{2, 12}));
  // A missing folder and, below, a path that is a file both count as nothing instead of failing.
  EXPECT_EQ(compter_disque(racine / "absent"), (Compte{}));
  EXPECT_EQ(compter_disque(p / "a.wav"), (Compte{}));
}

}  // namespace
}  // namespace vrix::canari
