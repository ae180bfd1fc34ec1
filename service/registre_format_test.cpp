/*
 * Checks the text form of the registry in both directions, without an application or a file on
 * disk. Registries built in memory go through `serialiser` and are compared with a literal text
 * and with the JSON library's own printer, then read back with `analyser`. A table of small texts
 * then fixes what the reader accepts, in object and array form, and what it must refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "service/registre.hpp"

namespace vrix::registre {
namespace {

// Holds the awkward values on purpose: quotes, an accent and a tab in the keys, an empty hash, and
// the largest numbers of 32 and 64 bits, which must pass the range test of the reader and come
// back unchanged.
Registre exemple() {
  Registre r;
  r.projets["/x/P"] = "p1";
  r.projets["/x/Q \"guillemets\" é"] = "p2";
  r.fichiers["/x/P/a.wav"] = {"f1", "p1", 3, "ab", 10, 20, "poste"};
  r.fichiers["/x/P/b\tc.als"] = {"f2", "p1", 4294967295u, "", 18446744073709551615u, 0, "site"};
  return r;
}

TEST(RegistreFormat, EcritCommeUneImpressionADeuxEspaces) {
  EXPECT_EQ(serialiser(Registre{}), "{\n  \"projets\": {},\n  \"fichiers\": {}\n}");
  Registre un;
  un.projets["/x/P"] = "p1";
  un.fichiers["/x/P/a.wav"] = {"f1", "p1", 3, "ab", 10, 20, "poste"};
  EXPECT_EQ(serialiser(un), R"({
  "projets": {
    "/x/P": "p1"
  },
  "fichiers": {
    "/x/P/a.wav": {
      "fichier": "f1",
      "projet": "p1",
      "version": 3,
      "empreinte": "ab",
      "taille": 10,
      "modifie": 20,
      "origine": "poste"
    }
  }
})");
  // The same bytes as a JSON library's own pretty printer, escapes included.
  const Registre r = exemple();
  // The ordered type keeps members as inserted; the plain one would sort them by name, putting
  // "fichiers" before "projets" and failing the byte comparison. Both maps are created first so
  // that their order does not depend on what is inserted later.
  nlohmann::ordered_json attendu = {{"projets", nlohmann::ordered_json::object()},
                                    {"fichiers", nlohmann::ordered_json::object()}};
  for (const auto& [d, p] : r.projets) attendu["projets"][d] = p;
  for (const auto& [c, f] : r.fichiers) {
    attendu["fichiers"][c] = {{"fichier", f.fichier}, {"projet", f.projet},   {"version", f.version},
                              {"empreinte", f.empreinte}, {"taille", f.taille}, {"modifie", f.modifie},
                              {"origine", f.origine}};
  }
  EXPECT_EQ(serialiser(r), attendu.dump(2));
  EXPECT_EQ(analyser(serialiser(r)), r);
}

TEST(RegistreFormat, CheminsEtTextesInvalidesDeviennentDesRemplacements) {
  // The single byte 0xFF can't occur in UTF-8 and gives one replacement character; the bytes
  // around it stay.
  EXPECT_EQ(cle_du_chemin("/x/\xff.wav"), "/x/\uFFFD.wav");
  Registre r;
  // The bad byte sits in a value this time, not in a key, so the replacement has to come from
  // `serialiser`.
  r.fichiers["/x"] = {"\xfe", "p", 1, "", 0, 0, "poste"};
  auto relu = analyser(serialiser(r));
  ASSERT_TRUE(relu);
  EXPECT_EQ(relu->fichiers.at("/x").fichier, "\uFFFD");
}

TEST(RegistreFormat, Lecture) {
  const std::string fiche = R"({"fichier":"F","projet":"P","version":1,"empreinte":"e","taille":2,"modifie":3,"origine":"site"})";
  struct Cas {
    std::string nom;
    std::string texte;
    bool lu;
  };
  // The order of the first two rows matters: they are taken again by index after the loop, to
  // compare the object form with the array form. Most refused rows differ from a readable text by
  // one thing, so a failure, shown with the row's name, points at one rule.
  const Cas cas[] = {
      {"objet", R"({"projets":{"/a":"P"},"fichiers":{"/f":)" + fiche + "}}", true},
      {"formes en tableau", R"([{"/a":"P"},{"/f":["F","P",1,"e",2,3,"site"]}])", true},
      {"fiche en tableau dans l'objet", R"({"projets":{},"fichiers":{"/f":["F","P",1,"e",2,3,"site"]}})", true},
      {"clés en plus ignorées", R"({"autre":1,"projets":{},"fichiers":{"/f":{"x":0,"fichier":"F","projet":"P","version":1,"empreinte":"e","taille":2,"modifie":3,"origine":"site"}}})", true},
      {"blancs après", "{\"projets\":{},\"fichiers\":{}} \n\t", true},
      {"fichiers manquant", R"({"projets":{}})", false},
      {"projets manquant", R"({"fichiers":{}})", false},
      {"origine manquante", R"({"projets":{},"fichiers":{"/f":{"fichier":"F","projet":"P","version":1,"empreinte":"e","taille":2,"modifie":3}}})", false},
      {"clé répétée en haut", R"({"projets":{},"projets":{},"fichiers":{}})", false},
      {"lien répété", R"({"projets":{"/a":"P","/a":"Q"},"fichiers":{}})", false},
      {"champ répété", R"({"projets":{},"fichiers":{"/f":{"fichier":"F","fichier":"G","projet":"P","version":1,"empreinte":"e","taille":2,"modifie":3,"origine":"site"}}})", false},
      {"texte après", "{\"projets\":{},\"fichiers\":{}} x", false},
      {"deux documents", "{\"projets\":{},\"fichiers\":{}}{}", false},
      {"version au-delà de 32 bits", R"([{},{"/f":["F","P",4294967296,"e",2,3,"site"]}])", false},
      {"version négative", R"([{},{"/f":["F","P",-1,"e",2,3,"site"]}])", false},
      {"taille à virgule", R"([{},{"/f":["F","P",1,"e",2.5,3,"site"]}])", false},
      {"fiche de six valeurs", R"([{},{"/f":["F","P",1,"e",2,3]}])", false},
      {"fiche de huit valeurs", R"([{},{"/f":["F","P",1,"e",2,3,"site","x"]}])", false},
      {"registre de trois cartes", R"([{},{},{}])", false},
      {"projet qui n'est pas un texte", R"({"projets":{"/a":1},"fichiers":{}})", false},
      {"projets en tableau", R"({"projets":[],"fichiers":{}})", false},
      {"nombre seul", "3", false},
      {"vide", "", false},
  };
  for (const auto& c : cas) {
    auto r = analyser(c.texte);
    EXPECT_EQ(r.has_value(), c.lu) << c.nom;
    if (r) {
      EXPECT_FALSE(r->illisible) << c.nom;
    }
  }
  auto tableaux = analyser(cas[1].texte);
  ASSERT_TRUE(tableaux);
  EXPECT_EQ(tableaux->projets.at("/a"), "P");
  EXPECT_EQ(tableaux->fichiers.at("/f"), (Fiche{"F", "P", 1, "e", 2, 3, "site"}));
  // Both forms carry the same values and must give equal registries, the `illisible` flag
  // included, since the comparison covers each member.
  EXPECT_EQ(analyser(cas[0].texte), tableaux);
}

}  // namespace
}  // namespace vrix::registre
