/*
 * Checks how outside text becomes values: a parent identifier becomes a list of names, a folder
 * name is judged default or not, and two JSON files become activities and records. The first two
 * tests need nothing but their tables. The JSON tests write a file under the sandbox folder racine
 * and read it back; malformed input must give an empty result, not an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "import/depose.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::depose {
namespace {

using Rubriques = std::optional<std::vector<std::string>>;

TEST(LieuDuParent, LaRacineLesRubriquesEtRienDAutre) {
  struct Cas {
    std::string parent;
    Rubriques lieu;
  };
  // What follows "r:" is split at byte 0x1f and otherwise kept as is, so "r:a/b\x1f.." gives "a/b"
  // and "..". A bare "r:" gives one empty name, whereas the root gives an empty list. The literals
  // are cut after \x1f because a hex escape would swallow the A of "Album".
  const std::vector<Cas> cas = {
      {"NSFileProviderRootContainerItemIdentifier", std::vector<std::string>{}},
      {"r:En cours", std::vector<std::string>{"En cours"}},
      {"r:En cours\x1f" "Album\x1f" " B ", std::vector<std::string>{"En cours", "Album", " B "}},
      {"r:a/b\x1f..", std::vector<std::string>{"a/b", ".."}},
      {"r:", std::vector<std::string>{""}},
      {"n:7A000000-0000-4000-8000-000000000001", std::nullopt},
      {"r", std::nullopt},
      {"", std::nullopt},
      {"R:En cours", std::nullopt},
      {"NSFileProviderRootContainerItemIdentifierX", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(lieu_du_parent(c.parent), c.lieu) << c.parent;
}

TEST(NomParDefaut, LesNomsQueFinderDonneEtLeursNumeros) {
  struct Cas {
    std::string nom;
    bool defaut;
  };
  // Case, outer spaces and a final number in plain digits do not count: "New Folder 2" is a
  // default name, "new folder 2b" is not.
  const std::vector<Cas> cas = {
      {"nouveau dossier", true},   {"Nouveau Dossier", true},      {"  untitled folder  ", true},
      {"New Folder 2", true},      {"dossier sans titre 12", true}, {"sans titre", true},
      {"nouveau dossier  3 ", true}, {"", true},                   {"   ", true},
      {"Nina", false},             {"nouveau dossier Nina", false}, {"nouveau dossiers", false},
      {"new folder 2b", false},    {"mon nouveau dossier", false}, {"sans titre ²", false},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_par_defaut(c.nom), c.defaut) << c.nom;
}

class LectureActivites : public essai::BacASable {};

TEST_F(LectureActivites, TroisMembresRequisSinonAucune) {
  const fs::path f = racine / "bibliotheque.json";
  const std::string org = "0d5e0000-0000-4000-8000-00000000007a";
  // The second entry is dropped alone for its org, and the extra key "x" is ignored.
  ecrire(f, R"({"activites":[{"org":")" + org + R"(","nom":"Mon Studio","studio":true,"x":1},)" +
                R"({"org":"../../etc","nom":"Ailleurs","studio":false}]})");
  EXPECT_EQ(lire_activites(f), (std::vector<Activite>{{org, "Mon Studio", true}}));
  for (const std::string texte : {"", "[]", "{}", R"({"activites":{}})", R"({"activites":[1]})",
                                  R"({"activites":[{"org":"a","nom":"b"}]})",
                                  R"({"activites":[{"org":"a","nom":"b","studio":1}]})"}) {
    ecrire(f, texte);
    EXPECT_TRUE(lire_activites(f).empty()) << texte;
  }
  EXPECT_TRUE(lire_activites(racine / "absent.json").empty());
}

TEST_F(LectureActivites, UnRemisMalFormeEstVide) {
  ecrire(racine / "remis.json", R"({"n:A":{"chemin":"/m/A","projet":"p1","quand":5},"n:B":{"chemin":"","projet":null,"quand":6}})");
  EXPECT_EQ(lire_remis(racine), (MapRemis{{"n:A", {"/m/A", "p1", 5}}, {"n:B", {"", std::nullopt, 6}}}));
  // A record without quand, or with a negative one, is not read.
  for (const std::string texte : {"", "[]", "des ordures", R"({"n:A":{"chemin":"/m/A","projet":"p1"}})",
                                  R"({"n:A":{"chemin":"/m/A","projet":"p1","quand":-1}})"}) {
    ecrire(racine / "remis.json", texte);
    EXPECT_TRUE(lire_remis(racine).empty()) << texte;
  }
}

}  // namespace
}  // namespace vrix::depose
