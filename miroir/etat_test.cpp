/*
 * Tests the stored state of followed folders from its exact bytes to its behaviour under
 * concurrent writers. The fixture gives each test an application with its own data folder and a
 * clock moved by hand; tests put state files there directly or through ecrire_etat, then read them
 * back through etats and etat_de. Launch tests watch boucle_prevue and the waits registered on
 * that clock, so delays pass without real waiting. The last two tests check that readers see a
 * whole state while threads write, and after a writing process is killed.
 */
#include "miroir/etat.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/enfant.hpp"
#include "tests/occurrences.hpp"

namespace vrix::miroir {
namespace {

using namespace std::chrono_literals;

// Organisations are identifiers: a state of any other name is never read.
const std::string O1 = "0d000000-0000-4000-8000-0000000000a1";
const std::string O2 = "0d000000-0000-4000-8000-0000000000a2";
const std::string O = "0d000000-0000-4000-8000-0000000000a0";
const std::string A = "0d000000-0000-4000-8000-00000000000a";
const std::string B = "0d000000-0000-4000-8000-00000000000b";
const std::string OC = "0d000000-0000-4000-8000-00000000000c";
const std::string D = "0d000000-0000-4000-8000-00000000000d";
const std::string Y = "0d000000-0000-4000-8000-00000000000f";
const std::string NEUF = "0d000000-0000-4000-8000-000000000009";
// This one and the next three are valid identifiers placed in files whose names must be skipped,
// so it is the file name, and not the identifier check, that leaves them out.
const std::string BLANC = "0d000000-0000-4000-8000-0000000000b1";
const std::string RESTE = "0d000000-0000-4000-8000-0000000000b2";
const std::string FAITS = "0d000000-0000-4000-8000-0000000000b3";
const std::string ECHECS = "0d000000-0000-4000-8000-0000000000b4";

// Must follow the name that ecrire_etat builds.
std::string fichier(std::string_view org) { return "miroir-" + std::string(org) + ".json"; }

// The whole record as the file writes it.
constexpr std::string_view ETAT_COMPLET = R"json({
  "org": "0d000000-0000-4000-8000-0000000000a1",
  "racine": "/m/Musique",
  "actif": true,
  "arrete": "Plus de place",
  "fichiers_total": 3,
  "octets_total": 30,
  "fichiers_faits": 1,
  "octets_faits": 10,
  "passe": 2,
  "echecs": 4,
  "ranges_ailleurs": [
    "En cours/A (rangé ailleurs sur le site, laissé tel quel)",
    "Sortis/B (rangé ailleurs sur le site, laissé tel quel)"
  ],
  "hors_projet": [],
  "vides": [
    "/m/Musique/En cours/A/v.wav"
  ],
  "maj": "1700000000"
})json";

// The same record as ETAT_COMPLET; the two must change together. `hors_projet` stays empty, which
// covers the written form of an empty list.
Etat etat_complet() {
  Etat e;
  e.org = O1;
  e.racine = "/m/Musique";
  e.actif = true;
  e.arrete = "Plus de place";
  e.fichiers_total = 3;
  e.octets_total = 30;
  e.fichiers_faits = 1;
  e.octets_faits = 10;
  e.passe = 2;
  e.echecs = 4;
  e.ranges_ailleurs = {"En cours/A (rangé ailleurs sur le site, laissé tel quel)",
                       "Sortis/B (rangé ailleurs sur le site, laissé tel quel)"};
  e.vides = {"/m/Musique/En cours/A/v.wav"};
  e.maj = "1700000000";
  return e;
}

// Holds the three required keys and nothing else, so the other fields come back with their
// defaults.
std::string etat_minimal(std::string_view org, std::string_view racine, bool actif = true) {
  return nlohmann::json{{"org", org}, {"racine", racine}, {"actif", actif}}.dump();
}

class EtatMiroir : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    // The flag is global to the process, not part of the application, so a value left by another
    // test would stop lancer_boucle from launching here.
    boucle_prevue = false;
  }
  void TearDown() override {
    // The base is torn down first and the flag cleared afterwards, so that it ends up false
    // whatever happened to it during that step.
    AppliEssai::TearDown();
    boucle_prevue = false;
  }

  std::vector<std::string> orgs() {
    std::vector<std::string> sortie;
    for (const auto& e : etats(*app)) sortie.push_back(e.org);
    return sortie;
  }
  void poser_studio(std::string_view racine_studio) {
    // Both keys matter: without "actif" the file is taken as unreadable, and there is then no
    // studio.
    ecrire(donnees() / "studio-artists.json",
           nlohmann::json{{"racine", racine_studio}, {"actif", true}}.dump());
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
};

TEST_F(EtatMiroir, FormeEcriteOctetPourOctetEtRelue) {
  ecrire_etat(*app, etat_complet());
  // A comparison of bytes, so key order, indent and the missing final line feed are all part of
  // the format.
  EXPECT_EQ(lire(donnees() / fichier(O1)), ETAT_COMPLET);
  EXPECT_EQ(lire_etat_fichier(donnees() / fichier(O1)), etat_complet());
  // No leftover temporary, and no single older file made up.
  EXPECT_EQ(std::distance(fs::directory_iterator(donnees()), fs::directory_iterator()), 1);

  Etat vide;
  // "o2" is not an identifier, yet it serialises: the check belongs to the functions that derive a
  // file name from it or list states.
  vide.org = "o2";
  vide.racine = "/r";
  EXPECT_EQ(serialiser_etat(vide),
            "{\n  \"org\": \"o2\",\n  \"racine\": \"/r\",\n  \"actif\": false,\n  \"arrete\": null,\n"
            "  \"fichiers_total\": 0,\n  \"octets_total\": 0,\n  \"fichiers_faits\": 0,\n  \"octets_faits\": 0,\n"
            "  \"passe\": 0,\n  \"echecs\": 0,\n  \"ranges_ailleurs\": [],\n  \"hors_projet\": [],\n  \"vides\": [],\n"
            "  \"maj\": \"\"\n}");
}

TEST_F(EtatMiroir, ClesFacultativesAbsentesEtClesEnTrop) {
  // The unknown key "autre" is ignored, and a null "arrete" equals a missing one. The remaining
  // keys are absent and keep their defaults.
  auto e = analyser_etat(R"({"org":"o","racine":"/r","actif":false,"autre":[1],"arrete":null})");
  ASSERT_TRUE(e);
  Etat attendu;
  attendu.org = "o";
  attendu.racine = "/r";
  EXPECT_EQ(*e, attendu);
}

TEST_F(EtatMiroir, EtatIllisibleLuCommeAbsent) {
  const std::string complet(ETAT_COMPLET);
  // Covers empty and cut texts, one of them short of just its closing brace, then each required
  // key missing in turn, repeated keys, wrong types, text after the object, an array and a byte
  // that is not UTF-8. 256 is the first value too large for "passe", and -1 fails because counters
  // are unsigned.
  const std::vector<std::string> illisibles = {
      "",
      "des octets \x01\x02 sans forme",
      complet.substr(0, complet.size() / 2),
      complet.substr(0, complet.size() - 1),
      R"({"racine":"/r","actif":true})",
      R"({"org":"o","actif":true})",
      R"({"org":"o","racine":"/r"})",
      R"({"org":"o","org":"p","racine":"/r","actif":true})",
      R"({"org":"o","racine":"/r","actif":true,"echecs":1,"echecs":2})",
      R"({"org":"o","racine":"/r","actif":"oui"})",
      R"({"org":"o","racine":"/r","actif":true,"passe":256})",
      R"({"org":"o","racine":"/r","actif":true,"fichiers_total":-1})",
      R"({"org":"o","racine":"/r","actif":true,"vides":[1]})",
      R"({"org":"o","racine":"/r","actif":true} x)",
      "[\"o\",\"/r\",true]",
      "{\"org\":\"o\",\"racine\":\"/r\xff\",\"actif\":true}",
  };
  for (const auto& texte : illisibles) {
    // The same file is overwritten for each text, so no earlier case remains in the folder.
    ecrire(donnees() / "miroir-o.json", texte);
    EXPECT_FALSE(lire_etat_fichier(donnees() / "miroir-o.json")) << texte;
    EXPECT_TRUE(etats(*app).empty()) << texte;
  }
  EXPECT_FALSE(lire_etat_fichier(donnees() / "absent.json"));
  // Unreadable states are skipped without a line in the journal.
  EXPECT_EQ(journal(), "");
}

TEST_F(EtatMiroir, QuelsFichiersSontDesEtats) {
  // Named for X, holding Y: listed under Y.
  ecrire(donnees() / "miroir-x.json", etat_minimal(Y, "/y"));
  // This file is well formed and its name fits, but an empty organisation is not an identifier, so
  // it is dropped from the list.
  ecrire(donnees() / "miroir-vide.json", etat_minimal("", "/v"));
  ecrire(donnees() / "miroir-a-blanc.json", etat_minimal(BLANC, "/b"));
  // Has the shape of a temporary file left by a process that stopped before its rename.
  ecrire(donnees() / "miroir-z.json.4242", etat_minimal(RESTE, "/z"));
  ecrire(donnees() / "miroir-faits.jsonl", etat_minimal(FAITS, "/f"));
  ecrire(donnees() / "miroir-echecs.jsonl", etat_minimal(ECHECS, "/e"));
  fs::create_directories(donnees() / "miroir-dossier.json");
  // The older single file, and a per-organisation file that wins over it.
  ecrire(donnees() / "miroir.json", etat_minimal(A, "/ancien"));
  // The name says "b" while the content holds the full identifier; the content counts.
  ecrire(donnees() / "miroir-b.json", etat_minimal(B, "/b"));
  // Replaces the older file written just above, so A is no longer stored anywhere and B is present
  // twice.
  ecrire(donnees() / "miroir.json", etat_minimal(B, "/ancien-b"));
  EXPECT_EQ(orgs(), (std::vector<std::string>{B, Y}));
  EXPECT_EQ(etat_de(*app, B)->racine, "/b");
  // The comparison is exact: the same identifier in capitals finds nothing.
  EXPECT_FALSE(etat_de(*app, "0D000000-0000-4000-8000-00000000000B"));
  EXPECT_FALSE(etat_de(*app, BLANC));

  ecrire(donnees() / "miroir.json", etat_minimal(A, "/ancien"));
  // With the older file back to A, which has no file of its own, the older file alone is enough to
  // list it.
  EXPECT_EQ(orgs(), (std::vector<std::string>{A, B, Y}));
  EXPECT_EQ(etat_de(*app, A)->racine, "/ancien");
}

// The file name is made of the organisation: any other text could name a
// file elsewhere. Such a state is neither read, nor written, nor switched on.
TEST_F(EtatMiroir, UneOrganisationQuiNEstPasUnIdentifiantEstRefusee) {
  // One plain name, two texts that would change the folder if placed in a path, an identifier with
  // an underscore in place of a dash, and the empty text. The third begins with a valid
  // identifier, so checking the beginning would not be enough.
  const std::vector<std::string> refusees = {"o1", "../../x", "0d000000-0000-4000-8000-0000000000a1/..",
                                             "0d000000_0000-4000-8000-0000000000a1", ""};
  for (const auto& org : refusees) {
    ecrire(donnees() / "miroir-x.json", etat_minimal(org, "/x"));
    ecrire(donnees() / "miroir.json", etat_minimal(org, "/x"));
    EXPECT_TRUE(etats(*app).empty()) << org;
    EXPECT_FALSE(etat_de(*app, org)) << org;
    // Both files go before the writes are tried, so that any file starting with "miroir" found
    // below was made by one of those calls.
    fs::remove(donnees() / "miroir-x.json");
    fs::remove(donnees() / "miroir.json");

    // Tries the three ways to write in turn. modifier_etat is given `creer`, so that its refusal
    // comes from the identifier and not from the lack of a stored state.
    ecrire_etat(*app, Etat{.org = org, .racine = "/x", .actif = true});
    activer(*app, org, "/x");
    EXPECT_FALSE(modifier_etat(*app, org, [](Etat& e) { e.actif = true; }, true)) << org;
    for (const auto& entree : fs::directory_iterator(donnees()))
      EXPECT_FALSE(entree.path().filename().string().starts_with("miroir")) << org << " " << entree.path();
    EXPECT_FALSE(fs::exists(racine / "x.json"));
  }
  // One line per refused text: activer reports its refusal, while ecrire_etat and modifier_etat
  // refuse without a word.
  EXPECT_EQ(essai::occurrences(journal(), "ce n'est pas un identifiant d'organisation"), refusees.size());
  EXPECT_EQ(journal().find("activé"), std::string::npos);
  EXPECT_FALSE(boucle_prevue);
}

// An edit starts from the state as stored now and writes back all of it.
TEST_F(EtatMiroir, ModifierPartDeLEtatStocke) {
  // Without `creer` and without a stored state, the edit neither runs nor leaves a file.
  EXPECT_FALSE(modifier_etat(*app, O1, [](Etat& e) { e.echecs += 1; }));
  EXPECT_FALSE(fs::exists(donnees() / fichier(O1)));
  ecrire_etat(*app, etat_complet());
  const auto ecrit = modifier_etat(*app, O1, [](Etat& e) {
    e.echecs += 1;
    // The edit tries to change the organisation; the expected state keeps O1, both in the answer
    // and on disk.
    e.org = "autre";
  });
  Etat attendu = etat_complet();
  attendu.echecs += 1;
  EXPECT_EQ(ecrit, attendu);
  EXPECT_EQ(etat_de(*app, O1), attendu);
  const auto neuf = modifier_etat(*app, O2, [](Etat& e) { e.racine = "/n"; }, true);
  // An edit that creates starts from the defaults, so the folder is the one field set besides the
  // organisation.
  EXPECT_EQ(neuf, (Etat{.org = O2, .racine = "/n"}));
  EXPECT_EQ(etat_de(*app, O2), neuf);
}

TEST_F(EtatMiroir, LAncienFichierSuitSaPropreOrganisationSeulement) {
  ecrire(donnees() / "miroir.json", etat_minimal(A, "/a"));
  // Taken as text, so that even a rewrite with equal values in another layout would be noticed.
  const std::string avant = lire(donnees() / "miroir.json");
  Etat b;
  b.org = B;
  b.racine = "/b";
  ecrire_etat(*app, b);
  // The older file belongs to A, so writing B leaves it alone and creates a file for B.
  EXPECT_EQ(lire(donnees() / "miroir.json"), avant);
  EXPECT_EQ(lire_etat_fichier(donnees() / fichier(B)), b);

  Etat a = b;
  a.org = A;
  a.racine = "/a2";
  ecrire_etat(*app, a);
  // Now the organisation matches: the older file is updated, and A gets its own file as well.
  EXPECT_EQ(lire_etat_fichier(donnees() / "miroir.json"), a);
  EXPECT_EQ(lire_etat_fichier(donnees() / fichier(A)), a);
}

TEST_F(EtatMiroir, UnTexteQuiNEstPasDeLUtf8NEcritRien) {
  Etat e;
  e.org = O;
  // The byte 0xff cannot occur in UTF-8, so serialising fails before any file is opened.
  e.racine = "/r/\xff";
  ecrire_etat(*app, e);
  EXPECT_FALSE(fs::exists(donnees() / fichier(O)));
  ecrire(donnees() / fichier(O), etat_minimal(O, "/avant"));
  ecrire_etat(*app, e);
  // The failed write must leave the earlier state in place, not an empty file.
  EXPECT_EQ(etat_de(*app, O)->racine, "/avant");
}

TEST(DansLeStudio, Cas) {
  struct C {
    std::string_view dossier;
    std::optional<std::string_view> studio;
    bool attendu;
  };
  // Trailing slashes are dropped on both sides, so "/s/" equals "/s//". "/studio" shares the
  // letters of "/s" but is not inside it, a parent such as "/s" is not inside "/s/Artiste", and a
  // studio at "/" or "" contains nothing.
  const std::vector<C> cas = {
      {"/s", std::nullopt, false},    {"/s", "/s", true},        {"/s/", "/s//", true},
      {"/s/Artiste", "/s", true},     {"/s/Artiste", "/s/", true}, {"/studio", "/s", false},
      {"/s", "/s/Artiste", false},    {"/s", "/", false},          {"/s", "", false},
      {"", "/s", false},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(dans_le_studio(c.dossier, c.studio), c.attendu) << c.dossier << " / " << c.studio.value_or("(aucun)");
  }
}

TEST_F(EtatMiroir, LeDossierDuStudioNEstJamaisSuivi) {
  ecrire(donnees() / "miroir-a.json", etat_minimal(A, "/s"));
  ecrire(donnees() / "miroir-b.json", etat_minimal(B, "/s/Artiste/"));
  ecrire(donnees() / "miroir-c.json", etat_minimal(OC, "/studio"));
  ecrire(donnees() / "miroir-d.json", etat_minimal(D, "/m"));
  // No studio is set yet, so all four are listed; this shows that the next result comes from the
  // studio alone.
  EXPECT_EQ(orgs(), (std::vector<std::string>{A, B, OC, D}));
  poser_studio("/s/");
  // A is the studio folder itself and B lies inside it. "/studio" stays, since it merely begins
  // with the same letters.
  EXPECT_EQ(orgs(), (std::vector<std::string>{OC, D}));
  // An unreadable studio file is no studio.
  ecrire(donnees() / "studio-artists.json", R"({"racine":"/s"})");
  // The file lacks "actif". The states of A and B were hidden, not deleted, so they come back.
  EXPECT_EQ(orgs(), (std::vector<std::string>{A, B, OC, D}));
}

// The refusal must come before any effect: no state file, no activation line and no task.
TEST_F(EtatMiroir, ActiverRefuseDansLeStudioSansRienEcrire) {
  poser_studio("/s");
  activer(*app, O, "/s/Artiste");
  EXPECT_FALSE(fs::exists(donnees() / fichier(O)));
  EXPECT_NE(journal().find("miroir " + O + " : refusé sur « /s/Artiste », dossier monté par la synchro du studio (ARTISTS)"),
            std::string::npos);
  EXPECT_EQ(journal().find("activé"), std::string::npos);
  EXPECT_FALSE(boucle_prevue);
}

TEST_F(EtatMiroir, ActiverGardeLesCompteursEtLanceLaBoucle) {
  Etat e = etat_complet();
  // Starts switched off with a stop reason, so that the activation has both to change.
  e.actif = false;
  ecrire_etat(*app, e);
  activer(*app, O1, "/m/Autre");
  // Counters and lists stay as stored, although the folder is a new one; the folder, the switch
  // and the stop reason are what changes.
  Etat attendu = etat_complet();
  attendu.racine = "/m/Autre";
  attendu.arrete.reset();
  EXPECT_EQ(etat_de(*app, O1), attendu);
  EXPECT_NE(journal().find("miroir " + O1 + " : activé sur « /m/Autre »"), std::string::npos);
  EXPECT_TRUE(boucle_prevue);
  // The task waits its 3 s on the application's clock; the activity follows no
  // folder here, so the passes pause for good, and the failures the state keeps
  // schedule a replay an hour later.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  // At 2 of the 3 seconds nothing may have run yet, hence no pause in the journal. One more second
  // reaches the delay.
  horloge->avancer(2s);
  EXPECT_TRUE(boucle_prevue);
  EXPECT_EQ(journal().find("pause"), std::string::npos);
  horloge->avancer(1s);
  EXPECT_TRUE(essai::attendre(
      [&] { return journal().find("miroir : échecs à rejouer dans une heure") != std::string::npos; }));
  EXPECT_NE(journal().find("miroir " + O1 + " : pause (l'activité ne suit pas « /m/Autre » sur ce poste)"), std::string::npos);
  // The flag stays set because the replay is still to come; it covers the wait between two runs as
  // well as the run itself.
  EXPECT_TRUE(boucle_prevue);

  // With the flag still set this launches no second task, but the new organisation's state must be
  // stored all the same.
  activer(*app, NEUF, "/n");
  Etat neuf;
  neuf.org = NEUF;
  neuf.racine = "/n";
  neuf.actif = true;
  EXPECT_EQ(etat_de(*app, NEUF), neuf);
}

TEST_F(EtatMiroir, LancerBoucleSansDossierActifNeTouchePasLeDrapeau) {
  lancer_boucle(*app, 20);
  EXPECT_FALSE(boucle_prevue);
  // A stored folder that is switched off counts like no folder at all.
  ecrire(donnees() / "miroir-o.json", etat_minimal(O, "/r", false));
  lancer_boucle(*app, 20);
  EXPECT_FALSE(boucle_prevue);
  // Checks the task itself and not just the flag: a launched one would have registered its wait on
  // this clock.
  EXPECT_EQ(horloge->en_attente(), 0u);
}

TEST_F(EtatMiroir, HuitAppelsSimultanesUneSeuleTache) {
  ecrire(donnees() / "miroir-o.json", etat_minimal(O, "/r"));
  // A starting line: each thread counts itself in and spins until all eight are there, so that the
  // calls fall as close together as possible.
  std::atomic<int> prets = 0;
  std::vector<std::thread> fils;
  for (int i = 0; i < 8; ++i) {
    fils.emplace_back([&] {
      ++prets;
      while (prets < 8) std::this_thread::yield();
      lancer_boucle(*app, 20);
    });
  }
  for (auto& f : fils) f.join();
  EXPECT_TRUE(boucle_prevue);
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  std::this_thread::sleep_for(50ms);  // a second task, if any, would register its wait meanwhile
  EXPECT_EQ(horloge->en_attente(), 1u);
  // Exactly the delay given to lancer_boucle. The minimal state has no failures, so no replay is
  // planned and the task clears the flag when it ends.
  horloge->avancer(20s);
  EXPECT_TRUE(essai::attendre([] { return !boucle_prevue; }));
  // Once done, the next call schedules a new one.
  lancer_boucle(*app, 3600);
  EXPECT_TRUE(boucle_prevue);
  EXPECT_TRUE(horloge->attendre_en_attente(1, 10s));
}

TEST_F(EtatMiroir, EcrivainsConcurrentsJamaisDEtatCasseNiManquant) {
  // One state is stored before the readers start, so from then on an empty list can only mean a
  // read that missed or broke it.
  ecrire_etat(*app, etat_complet());
  std::atomic<bool> fini = false;
  std::atomic<int> manques = 0;
  std::vector<std::thread> lecteurs;
  for (int i = 0; i < 3; ++i) {
    lecteurs.emplace_back([&] {
      while (!fini) {
        auto tous = etats(*app);
        // Readers take no lock. A write straight into the target would let them see a cut file,
        // which reads as absent and would be counted here.
        if (tous.size() != 1 || tous[0].org != O1) ++manques;
      }
    });
  }
  std::vector<std::thread> ecrivains;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop changes it while the threads run; the rest is shared by
    // reference.
    ecrivains.emplace_back([&, i] {
      for (std::uint64_t n = 0; n < 40; ++n) {
        Etat e = etat_complet();
        e.fichiers_faits = n;
        // Each writer has its own length, from one text of 200 characters to eight, so two writers
        // mixed in the same temporary file would leave text that does not parse.
        e.hors_projet.assign(static_cast<std::size_t>(i + 1), std::string(200, 'x'));
        ecrire_etat(*app, e);
      }
    });
  }
  for (auto& f : ecrivains) f.join();
  // Set once the writers are done, so the readers keep checking through all 320 writes.
  fini = true;
  for (auto& f : lecteurs) f.join();
  EXPECT_EQ(manques, 0);
  EXPECT_TRUE(lire_etat_fichier(donnees() / fichier(O1)));
}

// The writer of the test below, in a process of its own: run through exec, so
// that it owns no lock that another thread of the test held at fork time.
TEST(EtatMiroirEcrivain, DISABLED_EcritSansFin) {
  // The target comes through the environment, because this runs in a new process that shares no
  // memory with the test that starts it.
  const char* chemin = std::getenv("VRIX_ESSAI_ETAT");
  ASSERT_NE(chemin, nullptr);
  Etat e = etat_complet();
  // Has no end of its own and must be killed from outside. The DISABLED_ prefix keeps it out of
  // ordinary runs.
  for (std::uint64_t n = 0;; ++n) {
    e.fichiers_faits = n;
    // The list grows from 0 to 49 texts and then falls back to 0, so that writes differ in length
    // and a longer text is regularly followed by a short one.
    e.hors_projet.assign(n % 50, std::string(100, 'y'));
    ecrire_etat_fichier(chemin, e);
  }
}

TEST_F(EtatMiroir, UnEcrivainTueEnPleineEcritureLaisseUnEtatLisible) {
  const fs::path chemin = donnees() / fichier(O1);
  // ecrire_etat_fichier does not create the folder, so it must exist before the child starts
  // writing.
  fs::create_directories(donnees());
  const pid_t enfant =
      essai::relancer_essai("EtatMiroirEcrivain.DISABLED_EcritSansFin", {"VRIX_ESSAI_ETAT=" + chemin.string()});
  ASSERT_GE(enfant, 0);
  // Each write waits for the disk: on a busy machine a few take seconds.
  EXPECT_TRUE(essai::attendre(
      [&] {
        // None is normal at first, until the child has finished its first write.
        auto e = lire_etat_fichier(chemin);
        // Counting starts at 0, so a value above 3 means at least five writes went through and the
        // kill falls among a steady run of them.
        return e && e->fichiers_faits > 3;
      },
      std::chrono::seconds(120)));
  ::kill(enfant, SIGKILL);
  int statut = 0;
  // Waits for the child to be gone, so that nothing can write to the file during the final read.
  ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
  // Confirms that a signal ended the child, and not a failed check or an exit of its own.
  EXPECT_TRUE(WIFSIGNALED(statut));
  // The kill may leave a temporary file behind, but the target holds the last state that was
  // renamed into place.
  auto e = lire_etat_fichier(chemin);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->org, O1);
}

}  // namespace
}  // namespace vrix::miroir
