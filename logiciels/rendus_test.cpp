/*
 * Checks the render state in three layers: its text form, its life in the data folder, and the
 * search for Live sets on disk. The format tests call the reader and the writer directly, with
 * literals as the reference. The loading tests go through an application, because the held state,
 * the journals and the events belong to it; they write files first and then see what the
 * application makes of them. The last group lays out folders with chosen times and checks which
 * set or project root is picked.
 */
#include "logiciels/rendus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/journal.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::rendu {
namespace {

using namespace std::chrono_literals;

// The value that `FICHIER_COMPLET` spells out; the two must change together. The first job sets
// every optional and the second none, so both written forms of each optional are covered.
Etat etat_complet() {
  Etat e;
  e.feu_vert = true;
  e.missions.push_back({.id = "m1",
                        .als = "/Musique/Album/Album.als",
                        .titre = "Album",
                        .projet = "p1",
                        .stems = true,
                        .etat = EtatMission::a_regarder,
                        .origine = "panneau",
                        .cree = 1700000000,
                        .debut = 1700000010,
                        .fin = 1700000020,
                        .estime_s = 95,
                        .sorties = {"/Musique/Album/Exports/Album.wav"},
                        .message = "à revoir",
                        .tentatives = 2,
                        .pas_avant = 1700000600,
                        .chance_version = "v3"});
  // The fields not named keep their defaults, yet the file still writes them: `stems` as false,
  // `tentatives` as 0 and the optionals as null.
  e.missions.push_back({.id = "m2", .als = "/b.als", .titre = "B", .etat = EtatMission::en_attente, .origine = "auto",
                        .cree = 5});
  e.maitres = {{"k", "v"}};
  return e;
}

// Compared as raw bytes, so the indent, the key order and the missing final line feed are part of
// the expectation. Reformatting this literal breaks the test.
const std::string FICHIER_COMPLET = R"({
  "feu_vert": true,
  "missions": [
    {
      "id": "m1",
      "als": "/Musique/Album/Album.als",
      "titre": "Album",
      "projet": "p1",
      "stems": true,
      "etat": "a_regarder",
      "origine": "panneau",
      "cree": 1700000000,
      "debut": 1700000010,
      "fin": 1700000020,
      "estime_s": 95,
      "sorties": [
        "/Musique/Album/Exports/Album.wav"
      ],
      "message": "à revoir",
      "tentatives": 2,
      "pas_avant": 1700000600,
      "chance_version": "v3"
    },
    {
      "id": "m2",
      "als": "/b.als",
      "titre": "B",
      "projet": null,
      "stems": false,
      "etat": "en_attente",
      "origine": "auto",
      "cree": 5,
      "debut": null,
      "fin": null,
      "estime_s": null,
      "sorties": [],
      "message": null,
      "tentatives": 0,
      "pas_avant": null,
      "chance_version": null
    }
  ],
  "maitres": {
    "k": "v"
  }
})";

TEST(FormatRendus, LeFichierOctetPourOctetEtRelu) {
  EXPECT_EQ(serialiser(etat_complet()), FICHIER_COMPLET);
  // Reading starts from the literal, not from what was just written, so a writer and a reader that
  // are wrong in the same way cannot hide each other.
  auto relu = analyser(FICHIER_COMPLET);
  ASSERT_TRUE(relu);
  EXPECT_EQ(*relu, etat_complet());
  EXPECT_EQ(serialiser(*relu), FICHIER_COMPLET);
  // Empty containers stay on one line, and `maitres` is written even when it holds nothing.
  EXPECT_EQ(serialiser(Etat{}), "{\n  \"feu_vert\": false,\n  \"missions\": [],\n  \"maitres\": {}\n}");
}

// A job with its required fields only, as an object.
const std::string MISSION = R"({"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"fini","origine":"o","cree":1,"sorties":[]})";
// The same job by position. The array form needs all 16 places, so absent optionals stand as null
// and `tentatives` as 0.
const std::string MISSION_TABLEAU = R"(["m","/a.als","A",null,false,"fini","o",1,null,null,null,[],null,0,null,null])";

struct CasLecture {
  std::string texte;
  std::optional<std::size_t> missions;  // none: unreadable
  std::size_t maitres = 0;
};

// Covers what the reader tolerates: unknown keys in the state and in a job, object and array jobs
// in one list, a state of two or three places, and white space around the value.
TEST(FormatRendus, LecturesAcceptees) {
  const std::vector<CasLecture> cas = {
      {R"({"feu_vert":false,"missions":[]})", 0},
      {R"({"feu_vert":true,"missions":[)" + MISSION + R"(],"maitres":{"a":"b","c":"d"}})", 1, 2},
      {R"({"inconnue":[1,{"x":2}],"feu_vert":true,"missions":[)" + MISSION + "," + MISSION_TABLEAU + "]}", 2},
      {R"({"feu_vert":true,"missions":[{"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"fini","origine":"o",)"
       R"("cree":1,"sorties":[],"plus":true,"projet":null,"tentatives":4}]})",
       1},
      {"[true,[" + MISSION_TABLEAU + "]]", 1},
      {R"([false,[],{"a":"b"}])", 0, 1},
      {"  {\"feu_vert\":false,\"missions\":[]}\n", 0},
  };
  for (const auto& c : cas) {
    auto e = analyser(c.texte);
    ASSERT_TRUE(e) << c.texte;
    // The count is dereferenced unchecked, so each case in this list must give one.
    EXPECT_EQ(e->missions.size(), *c.missions) << c.texte;
    EXPECT_EQ(e->maitres.size(), c.maitres) << c.texte;
  }
  // Shows that places map to the right fields: counted from 0, place 3 is `projet`, place 5 is
  // `etat` and place 13 is `tentatives`.
  auto m = analyser(R"({"feu_vert":true,"missions":[)" + MISSION_TABLEAU + "]}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->missions[0].etat, EtatMission::fini);
  EXPECT_EQ(m->missions[0].tentatives, 0u);
  EXPECT_EQ(m->missions[0].projet, std::nullopt);
}

TEST(FormatRendus, LecturesRefusees) {
  // `MISSION` without "stems": the field is required in the text although the struct has a default
  // for it.
  const std::string sans = R"({"id":"m","als":"/a.als","titre":"A","etat":"fini","origine":"o","cree":1,"sorties":[]})";
  // Some refusals are narrow. "maitres" may be absent but not null. `cree` takes neither -1 nor
  // 1.5, being an unsigned whole number. 4294967296 is 2^32, one more than the 32 bits of
  // `tentatives` can hold. The `substr` case drops the closing brace of `MISSION` to add a second
  // "cree", and the last array job has 15 places instead of 16.
  for (const std::string& texte : std::vector<std::string>{
           std::string(R"({"missions":[]})"),
           std::string(R"({"feu_vert":false})"),
           std::string(R"({"feu_vert":false,"missions":[],"feu_vert":true})"),
           std::string(R"({"feu_vert":false,"missions":[],"maitres":{"a":"b","a":"c"}})"),
           std::string(R"({"feu_vert":false,"missions":[]} x)"),
           std::string(R"({"feu_vert":"non","missions":[]})"),
           std::string(R"({"feu_vert":false,"missions":[],"maitres":null})"),
           std::string(R"({"feu_vert":false,"missions":[],"maitres":{"a":1}})"),
           R"({"feu_vert":false,"missions":[)" + sans + "]}",
           R"({"feu_vert":false,"missions":[)" + MISSION.substr(0, MISSION.size() - 1) + R"(,"cree":2}]})",
           std::string(R"({"feu_vert":false,"missions":[{"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"pause",)"
                       R"("origine":"o","cree":1,"sorties":[]}]})"),
           std::string(R"({"feu_vert":false,"missions":[{"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"fini",)"
                       R"("origine":"o","cree":-1,"sorties":[]}]})"),
           std::string(R"({"feu_vert":false,"missions":[{"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"fini",)"
                       R"("origine":"o","cree":1,"sorties":[],"tentatives":4294967296}]})"),
           std::string(R"({"feu_vert":false,"missions":[{"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"fini",)"
                       R"("origine":"o","cree":1.5,"sorties":[]}]})"),
           // A bare list of jobs is not a state; nor are arrays of the wrong length.
           "[" + MISSION + "]",
           std::string("[]"),
           std::string("[true]"),
           std::string(R"([true,[],{},1])"),
           R"([true,[["m","/a.als","A",null,false,"fini","o",1,null,null,null,[],null,0,null]]])",
           std::string(""),
           std::string("null"),
       }) {
    EXPECT_FALSE(analyser(texte)) << texte;
  }
}

TEST(FormatRendus, EtatsDesMissionsDansLeurOrdre) {
  const std::vector<std::string> attendus = {"en_attente", "en_cours", "fini", "erreur", "arretee", "a_regarder"};
  // The index is cast straight to the enum, so inserting or moving a state fails here even when
  // its text is right.
  for (std::size_t i = 0; i < attendus.size(); ++i) {
    EXPECT_EQ(texte_etat(static_cast<EtatMission>(i)), attendus[i]);
    EXPECT_EQ(etat_du_texte(attendus[i]), static_cast<EtatMission>(i));
  }
  // The texts are matched in exact case.
  EXPECT_EQ(etat_du_texte("En_attente"), std::nullopt);
}

// A fresh application per file: the state is loaded once per application.
class ChargementRendus : public essai::AppliEssai {
 protected:
  // Shares the fixture's settings, so it reads the files a test has just put under `donnees()`.
  // Its clock is moved into the options and cannot be advanced from the test.
  std::unique_ptr<Appli> autre_appli() {
    Appli::Options o;
    o.horloge = std::make_unique<plateforme::essai::HorlogeManuelle>();
    o.reglages = reglages();
    o.fils = 1;
    o.fils_bloquants = 1;
    return std::make_unique<Appli>(std::move(o));
  }
  fs::path fichier() const { return donnees() / "rendus.json"; }
};

// Three starts are compared: a file that cannot be read, no file at all, and a good file with a
// job left running. Only the first may move the file.
TEST_F(ChargementRendus, UnFichierIlliblePasseDeCoteEtLEtatVideEstTenu) {
  const std::string en_cours = R"({"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"en_cours",)"
                               R"("origine":"o","cree":1,"sorties":[]})";
  const std::vector<std::string> illisibles = {
      R"({"missions":[]})",
      R"({"feu_vert":true})",
      R"({"feu_vert":true,"missions":[],"missions":[]})",
      R"({"feu_vert":true,"missions":[{"id":"m","als":"/a.als","titre":"A","stems":false,"etat":"pause",)"
      R"("origine":"o","cree":1,"sorties":[]}]})",
      "[" + en_cours + "]",
  };
  for (const auto& texte : illisibles) {
    // Clears the file set aside by the previous case, so the one read below can only come from
    // this text. The new file must be in place before `charger`, which reads the disk on its first
    // use only.
    fs::remove_all(donnees());
    ecrire(fichier(), texte);
    auto a = autre_appli();
    EXPECT_EQ(charger(*a), Etat{}) << texte;
    EXPECT_FALSE(fs::exists(fichier())) << texte;
    EXPECT_EQ(lire(donnees() / "rendus.json.illisible"), texte);
    // The main journal must name the file set aside, since the caller just gets an empty state and
    // no error.
    EXPECT_NE(lire(donnees() / "journal.txt").find("rendus.json.illisible »"), std::string::npos);
    // The next save writes a fresh file beside the one set aside.
    enregistrer(*a, charger(*a));
    EXPECT_EQ(lire(fichier()), serialiser(Etat{}));
  }

  // Missing: silent, nothing set aside.
  fs::remove_all(donnees());
  auto a = autre_appli();
  EXPECT_EQ(charger(*a), Etat{});
  EXPECT_FALSE(fs::exists(donnees() / "rendus.json.illisible"));

  // A job left running shows waiting; the file is not touched by reading.
  fs::remove_all(donnees());
  const std::string texte = R"({"feu_vert":true,"missions":[)" + en_cours + "]}";
  ecrire(fichier(), texte);
  auto b = autre_appli();
  const Etat lu = charger(*b);
  ASSERT_EQ(lu.missions.size(), 1u);
  EXPECT_EQ(lu.missions[0].etat, EtatMission::en_attente);
  EXPECT_TRUE(lu.maitres.empty());
  // The change to waiting was made in the returned copy; the bytes on disk still say "en_cours".
  EXPECT_EQ(lire(fichier()), texte);
}

// Saving is checked on both sides, the file and the held copy, first when the write works and then
// when it cannot.
TEST_F(ChargementRendus, EnregistrerGardeLesDeuxCentsDernieresMemeSiLEcritureEchoue) {
  Etat e;
  for (int i = 0; i < 250; ++i) {
    e.missions.push_back({.id = std::to_string(i), .als = "/a.als", .titre = "A", .origine = "o"});
  }
  enregistrer(*app, e);
  auto relu = analyser(lire(fichier()));
  ASSERT_TRUE(relu);
  ASSERT_EQ(relu->missions.size(), 200u);
  // Of the jobs 0 to 249, the first 50 go, which leaves 50 to 249 in their order.
  EXPECT_EQ(relu->missions.front().id, "50");
  EXPECT_EQ(relu->missions.back().id, "249");
  // The held state is the trimmed one as well, not the 250 jobs that were passed in.
  EXPECT_EQ(charger(*app), *relu);

  // The file cannot be replaced (a folder stands in its way): the held copy still changes.
  fs::remove(fichier());
  // The inner "x" keeps the folder from being empty, so neither a rename over it nor a plain
  // remove can make room for the file.
  fs::create_directories(fichier() / "x");
  // `e` still has its 250 jobs, since `enregistrer` took a copy. Cut to one, it gives a count that
  // cannot come from the earlier save.
  e.missions.resize(1);
  enregistrer(*app, e);
  EXPECT_EQ(charger(*app).missions.size(), 1u);
  EXPECT_TRUE(fs::is_directory(fichier()));
}

// The size is tested before a line is added, and only a greater size moves the file. A journal of
// exactly 524288 bytes thus takes one more line, and the next call moves it.
TEST_F(ChargementRendus, LeJournalTourneAuDelaDe512KioAvantLaLigneSuivante) {
  const fs::path j = donnees() / "rendus-journal.txt";
  const fs::path ancien = donnees() / "rendus-journal.1.txt";
  ecrire(ancien, "génération d'avant\n");
  ecrire(j, std::string(524288, 'x'));
  // Computed ahead of the call, which works because this clock moves only when the test advances
  // it.
  const std::string tampon = journal::horodatage(horloge->maintenant());
  journal(*app, "un");
  EXPECT_EQ(lire(ancien), "génération d'avant\n");
  // The 4 bytes are the space, the two letters of "un" and the line feed.
  EXPECT_EQ(fs::file_size(j), 524288u + tampon.size() + 4);
  EXPECT_TRUE(lire(j).ends_with("x" + tampon + " un\n"));

  // Now above: moved over the older generation before the line is written.
  horloge->avancer(61s);
  const std::string tampon2 = journal::horodatage(horloge->maintenant());
  journal(*app, "deux");
  // The exact size shows that the older generation was replaced, not added to: its "génération
  // d'avant" line is gone.
  EXPECT_EQ(fs::file_size(ancien), 524288u + tampon.size() + 4);
  EXPECT_EQ(lire(j), tampon2 + " deux\n");

  // The main journal gets both lines, whatever happened to the render journal. The space before
  // "rendu" in the searches means that something, the stamp, comes first.
  const std::string principal = lire(donnees() / "journal.txt");
  EXPECT_NE(principal.find(" rendu : un\n"), std::string::npos);
  EXPECT_NE(principal.find(" rendu : deux\n"), std::string::npos);
  std::vector<std::string> emis;
  // Filtered by name so that other events do not disturb the comparison. The payloads are JSON
  // text, hence the quotes inside the expected strings.
  for (const auto& [nom, charge] : bureau->evenements_emis()) {
    if (nom == "rendus-journal") emis.push_back(charge);
  }
  EXPECT_EQ(emis, (std::vector<std::string>{"\"un\"", "\"deux\""}));
}

TEST_F(ChargementRendus, LePanneauLitLesSoixanteDernieresLignes) {
  const fs::path j = donnees() / "rendus-journal.txt";
  // Without a journal file the panel still gets an empty list, not null or a missing key.
  EXPECT_EQ(etat_pour_le_panneau(*app).dump(), R"({"feu_vert":false,"missions":[],"journal":[]})");
  // Mixed line ends on purpose: the carriage return must go, and the last line counts although no
  // line feed closes it.
  ecrire(j, "01/02 10:00:00 a\r\n01/02 10:00:01 b\n01/02 10:00:02 c");
  EXPECT_EQ(etat_pour_le_panneau(*app)["journal"],
            nlohmann::json({"01/02 10:00:00 a", "01/02 10:00:01 b", "01/02 10:00:02 c"}));
  std::string cent;
  for (int i = 1; i <= 100; ++i) cent += "ligne " + std::to_string(i) + "\n";
  ecrire(j, cent);
  const auto lignes = etat_pour_le_panneau(*app)["journal"];
  ASSERT_EQ(lignes.size(), 60u);
  // The last 60 of 100 lines start at 100 - 60 + 1 = 41.
  EXPECT_EQ(lignes.front(), "ligne 41");
  EXPECT_EQ(lignes.back(), "ligne 100");
}

class SetsDuProjet : public essai::BacASable {
 protected:
  void poser_date(const fs::path& p, int secondes) {
    // Counted from the file clock's own epoch, which need not be 1970. These tests use the times
    // for their order alone, so the real dates do not matter.
    fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000 + secondes)));
  }
  fs::path fichier(const fs::path& p, int secondes) {
    ecrire(p, "set");
    // After the write, which would otherwise leave the present time on the file.
    poser_date(p, secondes);
    return p;
  }
};

TEST_F(SetsDuProjet, RacineDuProjetJusquATroisNiveauxAuDessus) {
  const fs::path r = racine / "Projet";
  fs::create_directories(r / "Ableton Project Info");
  // A file of that name does not count.
  ecrire(racine / "Autre" / "Ableton Project Info", "");
  // The walk starts at the set's own folder. From a/b/c the marked root is three folders up and is
  // found; from a/b/c/d it is four up, so the set's own folder is the answer. A bare "S.als" has
  // no folder of its own and gives "/".
  const std::vector<std::pair<fs::path, fs::path>> cas = {
      {r / "S.als", r},
      {r / "a" / "S.als", r},
      {r / "a" / "b" / "c" / "S.als", r},
      {r / "a" / "b" / "c" / "d" / "S.als", r / "a" / "b" / "c" / "d"},
      {racine / "Autre" / "S.als", racine / "Autre"},
      {"S.als", "/"},
  };
  for (const auto& [set, attendu] : cas) EXPECT_EQ(ableton::racine_du_projet(set), attendu) << set;
  // The nearest wins.
  fs::create_directories(r / "a" / "Ableton Project Info");
  // Both `r / "a"` and `r` are now marked and within reach, one and two folders above the set's
  // own, so this settles the order of the search.
  EXPECT_EQ(ableton::racine_du_projet(r / "a" / "b" / "S.als"), r / "a");
}

TEST_F(SetsDuProjet, DernierSetDuDossier) {
  const fs::path d = racine / "Song";
  // A folder that does not exist gives none rather than an error.
  EXPECT_EQ(rendu::dernier_als(d), std::nullopt);
  const fs::path song = fichier(d / "Song.als", 10);
  // These copies and the sound are all newer than "Song.als", so a filter that let one through
  // would change the answer.
  fichier(d / "Song (plugins à jour).als", 50);
  fichier(d / "Song (rendu).als", 60);
  fichier(d / "Song.wav", 70);
  EXPECT_EQ(rendu::dernier_als(d), song);
  // The extension is matched in any case, and 20 beats the 10 of "Song.als".
  const fs::path majuscules = fichier(d / "SONG B.ALS", 20);
  EXPECT_EQ(rendu::dernier_als(d), majuscules);
  // The same second: the greater path.
  const fs::path c = fichier(d / "Song C.als", 20);
  EXPECT_EQ(rendu::dernier_als(d), c);

  // No set of its own: the sets of its " Project" folders, exact case.
  const fs::path e = racine / "Esquisse";
  // The sets of all the " Project" folders compete together: 30 in one beats 5 in the other. The
  // two later files, at 90 and 95, are newer still but must not count, one for its folder's
  // lower-case "project", the other as an updated-plug-in copy.
  fichier(e / "Song Project" / "Song.als", 5);
  const fs::path neuf = fichier(e / "Autre Project" / "Neuf.als", 30);
  fichier(e / "Vieux project" / "Plus neuf.als", 90);
  fichier(e / "Song Project" / "Song (plugins à jour).als", 95);
  EXPECT_EQ(rendu::dernier_als(e), neuf);
  // The oldest file of all wins because it lies directly in the folder: the sub-folders are used
  // only when the folder has no set of its own.
  fichier(e / "Sien.als", 1);
  EXPECT_EQ(rendu::dernier_als(e), e / "Sien.als");
}

}  // namespace
}  // namespace vrix::rendu
