/*
 * Checks the tree built from an activity, the strict reading of the library file and the thinning
 * of items by name. Most tests give `arbre` hand-made projects through `construire`, without any
 * JSON, then compare identifiers in order or look up one item with `de`. Those that need a file on
 * disk write it with `poser` before the call under test. Expected folder identifiers come from
 * `id_dossier` through `r`, or are spelled out with their prefix.
 */
#include "fichiers/extension/bibliotheque.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fichiers/extension/session.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;

const std::string R(RACINE);
// "Café" with the accent as a combining mark, and precomposed.
const std::string CAFE_NFD = "Cafe\xCC\x81";
const std::string CAFE_NFC = "Caf\xC3\xA9";

std::string r(std::initializer_list<std::string> composants) { return id_dossier(composants); }

// The date comes before the link here because more tests set it; the returned aggregate follows
// the order of the struct, link first.
ProjetB projet(std::string id, std::string titre, std::vector<std::string> place,
               std::optional<std::string> modifie = {}, std::optional<std::string> lien = {}) {
  return {std::move(id), std::move(titre), std::move(place), std::move(lien), std::move(modifie)};
}

class ArbreExtension : public essai::AppliEssai {
 protected:
  std::vector<Element> construire(bool studio, std::vector<ProjetB> projets) {
    return arbre(*app, ActiviteB{"org", "Activité", studio, std::move(projets)});
  }
  static std::vector<std::string> ids(const std::vector<Element>& elements) {
    std::vector<std::string> v;
    for (const auto& e : elements) v.push_back(e.identifiant());
    return v;
  }
  // The reference points into the caller's vector, which must outlive it. A missing identifier
  // throws with its name, so the test stops there instead of reading a wrong item.
  static const Element& de(const std::vector<Element>& elements, const std::string& id) {
    for (const auto& e : elements) {
      if (e.identifiant() == id) return e;
    }
    throw std::runtime_error("absent : " + id);
  }
  // Creates the container directory before writing, so a test can call it first thing.
  void poser(std::string_view nom, std::string_view contenu) {
    fs::create_directories(*conteneur(*app));
    ecrire(*conteneur(*app) / std::string(nom), contenu);
  }
};

// In byte order, as the sorted map of `arbre` yields them, and not in the order of `RUBRIQUES`.
const std::vector<std::string> SIX = {"Concerts", "En cours", "Idées", "Live", "Sortis", "Visuels"};

TEST_F(ArbreExtension, ActiviteVideSixRubriquesALaRacine) {
  const auto a = construire(false, {});
  ASSERT_EQ(a.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(a[i].nom(), SIX[i]);
    EXPECT_EQ(a[i].identifiant(), "r:" + SIX[i]);
    EXPECT_EQ(a[i].parent(), R);
    EXPECT_TRUE(a[i].est_dossier());
    // No project lies beneath, so the section has no entry among the dates and gets the default
    // one.
    EXPECT_EQ(a[i].modifie(), Date{});
  }
  // Pins the accent to its precomposed bytes. The literal is split because "e" is a hex digit and
  // would be taken into the escape.
  EXPECT_EQ(RUBRIQUES[2], "Id\xC3\xA9" "es");
}

TEST_F(ArbreExtension, StudioParArtiste) {
  // Ana has a place of two components and gets the six sections; Bea's single component makes a
  // folder and nothing under it.
  const auto a = construire(true, {projet("1", "Demo", {"Ana", "En cours"}), projet("2", "Solo", {"Bea"})});
  std::vector<std::string> attendu = {r({"Ana"})};
  for (const auto& s : SIX) attendu.push_back(r({"Ana", s}));
  attendu.insert(attendu.end(), {r({"Bea"}), "p:1", "p:2"});
  EXPECT_EQ(ids(a), attendu);
  EXPECT_EQ(de(a, r({"Ana", "Idées"})).parent(), r({"Ana"}));
  EXPECT_EQ(de(a, "p:1").parent(), r({"Ana", "En cours"}));
  EXPECT_EQ(de(a, "p:2").parent(), r({"Bea"}));

  // No place of two components: no sections at all.
  EXPECT_EQ(ids(construire(true, {projet("3", "Solo", {"Bea"}), projet("4", "Racine", {})})),
            (std::vector<std::string>{r({"Bea"}), "p:3", "p:4"}));
}

TEST_F(ArbreExtension, LieuxImbriquesVideEtLien) {
  // No project sits directly in "Archives", yet it must appear as the parent of "2023". Both sort
  // before "Concerts", so places and sections mix in one order.
  const auto a = construire(false, {projet("1", "Maquette", {"Archives", "2023"}), projet("2", "Libre", {}),
                                    projet("3", "Ici", {"En cours"}, {}, "/home/ana/VRIX/En cours/Ici")});
  std::vector<std::string> attendu = {r({"Archives"}), r({"Archives", "2023"})};
  for (const auto& s : SIX) attendu.push_back(r({s}));
  attendu.insert(attendu.end(), {"p:1", "p:2", "l:3"});
  EXPECT_EQ(ids(a), attendu);
  EXPECT_EQ(de(a, r({"Archives", "2023"})).parent(), r({"Archives"}));
  EXPECT_EQ(de(a, r({"Archives", "2023"})).nom(), "2023");
  EXPECT_EQ(de(a, "p:1").parent(), r({"Archives", "2023"}));
  EXPECT_EQ(de(a, "p:2").parent(), R);
  const auto& lien = de(a, "l:3");
  EXPECT_FALSE(lien.est_dossier());
  EXPECT_EQ(lien.lien(), "/home/ana/VRIX/En cours/Ici");
  EXPECT_EQ(de(a, "p:2").lien(), std::nullopt);
}

TEST_F(ArbreExtension, DatesDesDossiers) {
  // 12:00 at +01:00 is 11:00 UTC, one hour after `dix`. "En cours" gathers 10:00, 11:00 and 10:30
  // and must keep 11:00, whatever the order of the projects.
  const auto a = construire(false, {projet("1", "A", {"En cours"}, "2024-05-03T10:00:00Z"),
                                    projet("2", "B", {"En cours", "X", "Y"}, "2024-05-03T12:00:00+01:00"),
                                    projet("3", "C", {"En cours", "X"}, "2024-05-03T10:30:00Z"),
                                    projet("4", "D", {"Sortis"}, std::nullopt), projet("5", "E", {"Live"}, "hier")});
  const Date dix = *iso("2024-05-03T10:00:00Z");
  EXPECT_EQ(de(a, r({"En cours"})).modifie(), dix + 1h);
  EXPECT_EQ(de(a, r({"En cours", "X"})).modifie(), dix + 1h);
  EXPECT_EQ(de(a, r({"En cours", "X", "Y"})).modifie(), dix + 1h);
  EXPECT_EQ(de(a, r({"Sortis"})).modifie(), Date{});
  // "hier" cannot be read as a date and counts like an absent one.
  EXPECT_EQ(de(a, r({"Live"})).modifie(), Date{});
  EXPECT_EQ(de(a, r({"Idées"})).modifie(), Date{});
  EXPECT_EQ(de(a, "p:1").modifie(), dix);
  EXPECT_EQ(de(a, "p:4").modifie(), Date{});
}

TEST_F(ArbreExtension, ProjetLaisseQuandUnDossierPorteSonNom) {
  // Projects 2, 4 and 7 create folders named like projects 1, 3 and 6, which then give way.
  // Project 8 is also titled "T" but lies at the root, where no such folder exists.
  const auto a = construire(false, {projet("1", "T", {"En cours"}), projet("2", "U", {"En cours", "T"}),
                                    projet("3", "AC/DC", {"En cours"}), projet("4", "V", {"En cours", "AC/DC"}),
                                    projet("5", "AC:DC", {"En cours"}), projet("6", CAFE_NFD, {"En cours"}),
                                    projet("7", "W", {"En cours", CAFE_NFC}), projet("8", "T", {})});
  const auto v = ids(a);
  for (const char* absent : {"p:1", "p:3", "p:6"}) EXPECT_EQ(std::count(v.begin(), v.end(), absent), 0) << absent;
  for (const char* present : {"p:2", "p:4", "p:5", "p:7", "p:8"}) {
    EXPECT_EQ(std::count(v.begin(), v.end(), present), 1) << present;
  }
  // A "/" in a name is shown as ":". The comparison uses the names before that change, so project
  // 5 stays beside a folder that displays the same name.
  EXPECT_EQ(de(a, r({"En cours", "AC/DC"})).nom(), "AC:DC");
  EXPECT_EQ(de(a, "p:5").nom(), "AC:DC");
}

TEST_F(ArbreExtension, FormesDUnicodeConfondues) {
  // Project 3 writes "Idées" with a combining accent: \x65 is the letter e, followed by the mark.
  const auto a = construire(false, {projet("1", "A", {CAFE_NFD, "x"}), projet("2", "B", {CAFE_NFC, "x"}),
                                    projet("3", "C", {"Id\x65\xCC\x81" "es"})});
  std::vector<std::string> dossiers;
  for (const auto& e : a) {
    if (e.identifiant().starts_with("r:")) dossiers.push_back(e.identifiant());
  }
  EXPECT_EQ(dossiers.size(), 8u);  // one Café, one Café/x, the Idées of the project is the section
  // Both places resolve through the same key, so the two projects share a parent identifier
  // although their bytes differ.
  EXPECT_EQ(de(a, "p:1").parent(), de(a, "p:2").parent());
  EXPECT_EQ(de(a, "p:3").parent(), r({"Idées"}));
}

TEST_F(ArbreExtension, GardesSurLesDossiersEtProjetsSeulement) {
  // Written before the tree is built, because the items read the kept set while they are made. The
  // link is listed on purpose: its entry must have no effect.
  poser("garder.json", R"(["p:1","l:2","r:En cours"])");
  const auto a = construire(false, {projet("1", "A", {"En cours"}), projet("2", "B", {}, {}, "/l")});
  EXPECT_TRUE(de(a, "p:1").garde());
  EXPECT_FALSE(de(a, "l:2").garde());
  EXPECT_TRUE(de(a, r({"En cours"})).garde());
  EXPECT_FALSE(de(a, r({"Live"})).garde());
}

TEST_F(ArbreExtension, ActiviteDuFichier) {
  // Without a file there is no activity, which is no error.
  EXPECT_FALSE(activite(*app, "o1"));
  // Covers what is tolerated: null for the optional members, an unknown member, an empty place and
  // two records of the same `org`.
  const std::string bon = R"({"activites":[
    {"org":"o1","nom":"Un","studio":false,"projets":[
      {"id":"p","titre":"T","place":["En cours"],"lien":null,"modifie":null,"autre":1},
      {"id":"q","titre":"U","place":[],"lien":"/x","modifie":"2024-05-03T10:00:00Z"}]},
    {"org":"o2","nom":"Deux","studio":true,"projets":[]},
    {"org":"o1","nom":"Doublon","studio":true,"projets":[]}]})";
  poser("bibliotheque.json", bon);
  auto a = activite(*app, "o1");
  ASSERT_TRUE(a);
  // "Un" and not "Doublon": the first record of "o1" is taken.
  EXPECT_EQ(a->nom, "Un");
  ASSERT_EQ(a->projets.size(), 2u);
  EXPECT_EQ(a->projets[0].lien, std::nullopt);
  EXPECT_EQ(a->projets[1].lien, "/x");
  EXPECT_EQ(a->projets[1].modifie, "2024-05-03T10:00:00Z");
  EXPECT_TRUE(activite(*app, "o2")->studio);
  EXPECT_FALSE(activite(*app, "o3"));

  // Any fault anywhere, even in another activity, makes the file unusable.
  const std::vector<std::string> mauvais = {
      R"({"activites":[{"org":"o1","nom":"Un","studio":false,"projets":[{"id":"p","place":[]}]}]})",
      R"({"activites":[{"org":"o1","nom":"Un","studio":false,"projets":[{"id":"p","titre":"T","place":[1]}]}]})",
      R"({"activites":[{"org":"o1","nom":"Un","studio":false,"projets":[{"id":"p","titre":"T","place":[],"lien":3}]}]})",
      R"({"activites":[{"org":"o1","nom":"Un","studio":false,"projets":[{"id":"p","titre":"T","place":[],"modifie":5}]}]})",
      R"({"activites":[{"org":"o1","nom":"Un","studio":false,"projets":[]},{"org":"o2","nom":"Deux","projets":[]}]})",
      R"({"activites":[{"org":"o1","nom":"Un","studio":"non","projets":[]}]})",
      R"({"activites":[{"org":"o1","nom":null,"studio":false,"projets":[]}]})",
      R"({"activites":{}})",
      R"([])",
      "{",
  };
  // The file is read again on each turn; a result kept from the good file would show here as a
  // success.
  for (const auto& m : mauvais) {
    poser("bibliotheque.json", m);
    EXPECT_FALSE(activite(*app, "o1")) << m;
  }
}

TEST_F(ArbreExtension, UnParNomGardeLePlusRecent) {
  const Date dix = *iso("2024-05-03T10:00:00Z");
  auto el = [&](const char* id, const std::string& nom, Date d) { return Element(*app, id, R, nom, false, 0, 1, d); };
  // The three names are equal without case. f:2 replaces f:1 by its date, and f:3, with the same
  // date as f:2, does not replace it.
  EXPECT_EQ(ids(un_par_nom({el("f:1", "Mix", dix), el("f:2", "MIX", dix + 1h), el("f:3", "mix", dix + 1h)})),
            (std::vector<std::string>{"f:2"}));
  // f:2, f:3 and f:5 are one name in different forms and cases; f:2 has the latest date and comes
  // before its equal f:5. "b" stays last although it sorts before "café", since the input's order
  // is kept.
  EXPECT_EQ(ids(un_par_nom({el("f:1", "Autre", dix), el("f:2", CAFE_NFD, dix + 2h), el("f:3", "CAF\xC3\x89", dix + 1h),
                            el("f:4", "b", dix), el("f:5", "café", dix + 2h)})),
            (std::vector<std::string>{"f:1", "f:2", "f:4"}));
  EXPECT_TRUE(un_par_nom({}).empty());
}

}  // namespace
}  // namespace vrix::extension
