/*
 * Checks the store of watched folders: its JSON text read and written, a watch added or ended, the
 * key that marks a file as seen, and the choice of paths to take. The plain tests hand text or
 * records straight to the functions. The fixture tests act on an app that starts with no watch,
 * then compare what one call left in the held state, in veilles.json and in the emitted events.
 * The written bytes are held to a literal document and to the one nlohmann's ordered_json dumps
 * for the same record.
 */
#include "import/veille.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::veille {
namespace {

// Unknown keys ("x", "autre") and surrounding blanks are accepted, an absent pour_import reads as
// false, and a folder made of spaces is kept as it stands.
TEST(LireSurDisque, LesVeillesEtLesVus) {
  auto d = lire_sur_disque(R"(
  {"veilles": [{"id": "1", "dossier": "/a", "projet": "p", "projet_titre": "T", "pour_import": true, "x": 0},
               {"id": "2", "dossier": "   ", "projet": "q", "projet_titre": "U"}],
   "vus": ["/a/s.wav"], "autre": null}  )");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->veilles, (std::vector<Veille>{{"1", "/a", "p", "T", true}, {"2", "   ", "q", "U", false}}));
  EXPECT_EQ(d->vus, std::vector<std::string>{"/a/s.wav"});
}

// Each text has one defect, and a single bad record refuses the whole document instead of being
// dropped from it. An absent pour_import is allowed, but a null one is not; a key given twice is
// refused both in a record and at the top level.
TEST(LireSurDisque, UneErreurRefuseToutLeFichier) {
  for (const char* refuse : {
           R"({"veilles": []})",
           R"({"vus": []})",
           R"({"veilles": [], "vus": [1]})",
           R"({"veilles": [3], "vus": []})",
           R"({"veilles": [{"id": "1", "dossier": "/a", "projet": "p"}], "vus": []})",
           R"({"veilles": [{"id": "1", "dossier": 2, "projet": "p", "projet_titre": "T"}], "vus": []})",
           R"({"veilles": [{"id": "1", "dossier": "/a", "projet": "p", "projet_titre": "T", "pour_import": null}], "vus": []})",
           R"({"veilles": [{"id": "1", "id": "2", "dossier": "/a", "projet": "p", "projet_titre": "T"}], "vus": []})",
           R"({"veilles": [], "vus": [], "vus": []})",
           R"({"veilles": [], "vus": []} x)",
           R"([])",
       }) {
    EXPECT_FALSE(lire_sur_disque(refuse)) << refuse;
  }
}

class Veilles_ : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    // The state has to be handed to the app before a test calls ajouter or reaches for
    // etat<Veilles>().
    app->gerer(Veilles{});
  }
  fs::path dossier(const std::string& nom) {
    fs::create_directories(racine / nom);
    return racine / nom;
  }
  // Folds success and refusal into one string so a table row can expect either. A success leaves
  // its watch in the app, which the following calls then see.
  std::string refus(const fs::path& d, bool pour_import = false) {
    auto r = ajouter(*app, d, "p", "X", pour_import);
    return r ? std::string("accepté") : r.error();
  }
};

// Containment goes by path components, not by characters: with x/y watched, x/y/z (inside) and x
// (around) are refused, while x/yz is accepted although its text starts with that of x/y.
TEST_F(Veilles_, AjouterEgaliteAvantInclusionParComposants) {
  const fs::path y = dossier("x/y");
  auto premiere = ajouter(*app, y, "p1", "Album", false);
  ASSERT_TRUE(premiere) << premiere.error();
  EXPECT_EQ(premiere->id.size(), 36u);
  EXPECT_EQ(premiere->dossier, y.string());
  // The dossier() calls run while the table is built, so x/y/z and x/yz both exist before the
  // first row is tried.
  const std::vector<std::pair<fs::path, std::string>> cas = {
      {y, "Ce dossier est déjà veillé pour « Album »."},
      // Not the same text: the containment test refuses it instead.
      {fs::path(y.string() + "/"), "Ce dossier en contient un déjà veillé, ou y est contenu (« Album »)."},
      {dossier("x/y/z"), "Ce dossier en contient un déjà veillé, ou y est contenu (« Album »)."},
      {racine / "x", "Ce dossier en contient un déjà veillé, ou y est contenu (« Album »)."},
      {racine / "x/absent", "Ce n'est pas un dossier."},
      {dossier("x/yz"), "accepté"},
  };
  ecrire(racine / "x/fichier.wav", "RIFF");
  EXPECT_EQ(refus(racine / "x/fichier.wav"), "Ce n'est pas un dossier.");
  // The rows share one app. The accepted row comes last, so its watch, titled X, cannot take part
  // in the refusals that must name « Album ».
  for (const auto& [d, attendu] : cas) EXPECT_EQ(refus(d), attendu) << d;
  // The first watch and x/yz: the refused folders left nothing behind.
  ASSERT_EQ(lister(*app).size(), 2u);
  EXPECT_NE(lire(donnees() / "journal.txt").find("veille posée sur « " + y.string() + " » pour « Album »"),
            std::string::npos);
}

// Adding an import watch records the sounds already in the folder as seen, subfolders included.
// Ending the watch removes it from the file but keeps those keys.
TEST_F(Veilles_, LeFichierEcritSeRelitEtCesserEmetToujours) {
  const fs::path a = dossier("a");
  ecrire(a / "deja.wav", "RIFF");
  ecrire(a / "._deja.wav", "RIFF");
  ecrire(a / "sous/note.txt", "x");
  ecrire(a / "sous/deux.flac", "fLaC");
  auto v = ajouter(*app, a, "p", "Import", true);
  ASSERT_TRUE(v);
  // What an import watch finds there never enters the plan.
  const auto vus = app->etat<Veilles>().avec([](const Veilles& e) { return e.vus; });
  // Two of the four files count: the "._" file and the text file are left out.
  EXPECT_EQ(vus, (std::set<std::string>{(a / "deja.wav").string(), (a / "sous/deux.flac").string()}));
  auto relu = lire_sur_disque(lire(donnees() / "veilles.json"));
  ASSERT_TRUE(relu);
  EXPECT_EQ(relu->veilles, std::vector<Veille>{*v});
  EXPECT_EQ(lire(donnees() / "veilles.json").substr(0, 16), "{\n  \"veilles\": [");

  // An id that no watch has leaves the list as it was.
  cesser(*app, "personne");
  EXPECT_EQ(lister(*app).size(), 1u);
  cesser(*app, v->id);
  EXPECT_TRUE(lister(*app).empty());
  relu = lire_sur_disque(lire(donnees() / "veilles.json"));
  ASSERT_TRUE(relu);
  EXPECT_TRUE(relu->veilles.empty());
  // The keys stay.
  EXPECT_EQ(relu->vus.size(), 2u);
  std::vector<std::string> charges;
  for (const auto& [nom, charge] : bureau->evenements_emis()) {
    if (nom == "veilles-changees") charges.push_back(charge);
  }
  // Three calls were made, one ajouter and two cesser, and two events are expected: the first
  // carries the whole list with the watch, the last an empty one.
  ASSERT_EQ(charges.size(), 2u);
  EXPECT_EQ(charges[0], "[" + en_json(*v).dump() + "]");
  EXPECT_EQ(charges[1], "[]");
  // Comparing dumps pins the order of the fields too, since ordered_json keeps them as inserted.
  EXPECT_EQ(en_json(*v).dump(), nlohmann::ordered_json({{"id", v->id}, {"dossier", a.string()}, {"projet", "p"},
                                                        {"projet_titre", "Import"}, {"pour_import", true}})
                                    .dump());
}

// Accents and guillemets are written as plain UTF-8, without escapes, and no line feed ends the
// text. The writer keeps the order of vus as given: /m/Sons stays ahead of /m/Autre.
TEST(SurDisque, LesOctetsEcritsEtRelus) {
  const SurDisque d{{{"9b2f0c4e-0000-4000-8000-000000000001", "/m/Sons", "p1", "Album « été »", true},
                     {"9b2f0c4e-0000-4000-8000-000000000002", "/m/Autre", "p2", "Démo", false}},
                    {"/m/Sons/a.wav", "/m/Autre/b.wav|12|1700000000"}};
  const std::string attendu = R"({
  "veilles": [
    {
      "id": "9b2f0c4e-0000-4000-8000-000000000001",
      "dossier": "/m/Sons",
      "projet": "p1",
      "projet_titre": "Album « été »",
      "pour_import": true
    },
    {
      "id": "9b2f0c4e-0000-4000-8000-000000000002",
      "dossier": "/m/Autre",
      "projet": "p2",
      "projet_titre": "Démo",
      "pour_import": false
    }
  ],
  "vus": [
    "/m/Sons/a.wav",
    "/m/Autre/b.wav|12|1700000000"
  ]
})";
  EXPECT_EQ(texte_sur_disque(d), attendu);
  auto relu = lire_sur_disque(texte_sur_disque(d));
  ASSERT_TRUE(relu);
  EXPECT_EQ(relu->veilles, d.veilles);
  EXPECT_EQ(relu->vus, d.vus);
  // An empty list closes on its own line, with no line break between the brackets.
  EXPECT_EQ(texte_sur_disque({}), "{\n  \"veilles\": [],\n  \"vus\": []\n}");
  EXPECT_TRUE(lire_sur_disque(texte_sur_disque({})));
}

// The document the library builds for the same record: the writer must give its bytes.
std::string par_la_bibliotheque(const SurDisque& d) {
  // A plain json would sort the keys and put dossier before id. The replace handler used in the
  // dump turns bytes that are not UTF-8 into U+FFFD, where the default one would throw.
  nlohmann::ordered_json doc;
  doc["veilles"] = nlohmann::ordered_json::array();
  for (const auto& v : d.veilles) doc["veilles"].push_back(en_json(v));
  doc["vus"] = d.vus;
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(SurDisque, LesOctetsDeLaBibliothequePourToutTexte) {
  std::vector<std::string> textes{"", "a", "\"", "\\", "\x7f", "é", "Album « été »", "€", "\xf0\x9f\x8e\xb5",
                                  // not UTF-8: a stray byte, a cut sequence, a surrogate, an overlong form, past U+10FFFF
                                  "\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "/m/S\xe9" "ance/a.wav"};
  for (int c = 1; c < 0x20; ++c) textes.push_back(std::string(1, static_cast<char>(c)));
  // The length is given because construction from a bare literal would stop at the NUL.
  textes.push_back(std::string("a\0b", 3));
  // Every place in and around 8-byte words.
  for (const std::string special : {"\"", "\\", "\n", "\x1f", "é", "\xff"}) {
    for (std::size_t longueur : {7u, 8u, 9u, 15u, 16u, 17u, 24u}) {
      for (std::size_t place = 0; place < longueur; ++place) {
        std::string t(longueur, 'x');
        // One byte gives way to the whole special text, so "é" lengthens the string: with length 8
        // and place 7 its two bytes fall on either side of the 8-byte boundary.
        t.replace(place, 1, special);
        textes.push_back(t);
      }
    }
  }
  SurDisque d;
  for (std::size_t i = 0; i < textes.size(); ++i) {
    // The shifted indices, wrapped by the modulo, take each text through all four string fields
    // once.
    d.veilles.push_back({textes[i], textes[(i + 1) % textes.size()], textes[(i + 2) % textes.size()],
                         textes[(i + 3) % textes.size()], i % 2 == 0});
  }
  d.vus = textes;
  EXPECT_EQ(texte_sur_disque(d), par_la_bibliotheque(d));
  // One text at a time, so a failure names the culprit, printed in pure ASCII.
  for (const auto& t : textes) {
    const SurDisque seul{{}, {t}};
    EXPECT_EQ(texte_sur_disque(seul), par_la_bibliotheque(seul)) << nlohmann::json(t).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

TEST_F(Veilles_, LeFichierEcritDepuisLEtatAuxOctetsDeLaBibliotheque) {
  const fs::path a = dossier("a");
  for (const char* nom : {"b.wav", "d.wav", "sous/c.wav", "é « x ».wav", "gu\"il.wav", "\xff.wav", "z/y/x.aif"}) {
    ecrire(a / nom, "RIFF");
  }
  // Keys already there, between and around the new ones.
  const std::set<std::string> avant{(a / "c.wav").string(), (a / "sous/a.wav").string(), "/zzz.wav"};
  app->etat<Veilles>().avec([&](Veilles& e) { e.vus = avant; });
  ASSERT_TRUE(ajouter(*app, a, "p", "Titre « x »", true));
  const auto vus = app->etat<Veilles>().avec([](const Veilles& e) { return e.vus; });
  std::set<std::string> attendus = avant;
  // The same names as on disk, except that the raw \xff byte is expected as U+FFFD in the key.
  for (const char* nom : {"b.wav", "d.wav", "sous/c.wav", "é « x ».wav", "gu\"il.wav", "\xef\xbf\xbd.wav", "z/y/x.aif"}) {
    attendus.insert((a / nom).string());
  }
  EXPECT_EQ(vus, attendus);
  // The set iterates in byte order, so the file must list old and new keys merged in that order,
  // not the new ones appended.
  const SurDisque etat{lister(*app), std::vector<std::string>(vus.begin(), vus.end())};
  EXPECT_EQ(lire(donnees() / "veilles.json"), par_la_bibliotheque(etat));
}

// An import watch knows a file by its path alone, so a changed file keeps its key. For a simple
// watch, another size or date gives another key, and zeros are written out like other values.
TEST(CleVue, CheminSeulPourLImportCheminTailleDatePourLaVeilleSimple) {
  EXPECT_EQ(cle_vue({"i", "/m", "p", "T", true}, "/m/a.wav", 12, 1700000000), "/m/a.wav");
  EXPECT_EQ(cle_vue({"i", "/m", "p", "T", false}, "/m/a.wav", 12, 1700000000), "/m/a.wav|12|1700000000");
  EXPECT_EQ(cle_vue({"i", "/m", "p", "T", false}, "/m/a.wav", 0, 0), "/m/a.wav|0|0");
}

// The extension is matched whatever its case. In the last two rows a.wav is refused for the folder
// it lies in, as the same name under /s is taken.
TEST(APrendre, SonsEtNomsEcartes) {
  for (const auto& [chemin, pris] : std::vector<std::pair<std::string, bool>>{
           {"/s/a.wav", true}, {"/s/a.WAV", true}, {"/s/a.txt", false}, {"/s/._a.wav", false},
           {"/s/_Corbeille VRIX/a.wav", false}, {"/s/VRIX Rendu 1/a.wav", false}}) {
    EXPECT_EQ(a_prendre(chemin), pris) << chemin;
  }
}

}  // namespace
}  // namespace vrix::veille
