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

namespace vrix::miroir {
namespace {

using namespace std::chrono_literals;

// The whole record as the file writes it.
constexpr std::string_view ETAT_COMPLET = R"json({
  "org": "o1",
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

Etat etat_complet() {
  Etat e;
  e.org = "o1";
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

std::string etat_minimal(std::string_view org, std::string_view racine, bool actif = true) {
  return nlohmann::json{{"org", org}, {"racine", racine}, {"actif", actif}}.dump();
}

class EtatMiroir : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    boucle_prevue = false;
  }
  void TearDown() override {
    AppliEssai::TearDown();
    boucle_prevue = false;
  }

  std::vector<std::string> orgs() {
    std::vector<std::string> sortie;
    for (const auto& e : etats(*app)) sortie.push_back(e.org);
    return sortie;
  }
  void poser_studio(std::string_view racine_studio) {
    ecrire(donnees() / "studio-artists.json",
           nlohmann::json{{"racine", racine_studio}, {"actif", true}}.dump());
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
};

TEST_F(EtatMiroir, FormeEcriteOctetPourOctetEtRelue) {
  ecrire_etat(*app, etat_complet());
  EXPECT_EQ(lire(donnees() / "miroir-o1.json"), ETAT_COMPLET);
  EXPECT_EQ(lire_etat_fichier(donnees() / "miroir-o1.json"), etat_complet());
  // No leftover temporary, and no single older file made up.
  EXPECT_EQ(std::distance(fs::directory_iterator(donnees()), fs::directory_iterator()), 1);

  Etat vide;
  vide.org = "o2";
  vide.racine = "/r";
  EXPECT_EQ(serialiser_etat(vide),
            "{\n  \"org\": \"o2\",\n  \"racine\": \"/r\",\n  \"actif\": false,\n  \"arrete\": null,\n"
            "  \"fichiers_total\": 0,\n  \"octets_total\": 0,\n  \"fichiers_faits\": 0,\n  \"octets_faits\": 0,\n"
            "  \"passe\": 0,\n  \"echecs\": 0,\n  \"ranges_ailleurs\": [],\n  \"hors_projet\": [],\n  \"vides\": [],\n"
            "  \"maj\": \"\"\n}");
}

TEST_F(EtatMiroir, ClesFacultativesAbsentesEtClesEnTrop) {
  auto e = analyser_etat(R"({"org":"o","racine":"/r","actif":false,"autre":[1],"arrete":null})");
  ASSERT_TRUE(e);
  Etat attendu;
  attendu.org = "o";
  attendu.racine = "/r";
  EXPECT_EQ(*e, attendu);
}

TEST_F(EtatMiroir, EtatIllisibleLuCommeAbsent) {
  const std::string complet(ETAT_COMPLET);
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
    ecrire(donnees() / "miroir-o.json", texte);
    EXPECT_FALSE(lire_etat_fichier(donnees() / "miroir-o.json")) << texte;
    EXPECT_TRUE(etats(*app).empty()) << texte;
  }
  EXPECT_FALSE(lire_etat_fichier(donnees() / "absent.json"));
  EXPECT_EQ(journal(), "");
}

TEST_F(EtatMiroir, QuelsFichiersSontDesEtats) {
  // Named for X, holding Y: listed under Y.
  ecrire(donnees() / "miroir-x.json", etat_minimal("y", "/y"));
  ecrire(donnees() / "miroir-vide.json", etat_minimal("", "/v"));
  ecrire(donnees() / "miroir-a-blanc.json", etat_minimal("blanc", "/b"));
  ecrire(donnees() / "miroir-z.json.4242", etat_minimal("reste", "/z"));
  ecrire(donnees() / "miroir-faits.jsonl", etat_minimal("faits", "/f"));
  ecrire(donnees() / "miroir-echecs.jsonl", etat_minimal("echecs", "/e"));
  fs::create_directories(donnees() / "miroir-dossier.json");
  // The older single file, and a per-organisation file that wins over it.
  ecrire(donnees() / "miroir.json", etat_minimal("a", "/ancien"));
  ecrire(donnees() / "miroir-b.json", etat_minimal("b", "/b"));
  ecrire(donnees() / "miroir.json", etat_minimal("b", "/ancien-b"));
  EXPECT_EQ(orgs(), (std::vector<std::string>{"b", "y"}));
  EXPECT_EQ(etat_de(*app, "b")->racine, "/b");
  EXPECT_FALSE(etat_de(*app, "B"));
  EXPECT_FALSE(etat_de(*app, "blanc"));

  ecrire(donnees() / "miroir.json", etat_minimal("a", "/ancien"));
  EXPECT_EQ(orgs(), (std::vector<std::string>{"a", "b", "y"}));
  EXPECT_EQ(etat_de(*app, "a")->racine, "/ancien");
}

TEST_F(EtatMiroir, LAncienFichierSuitSaPropreOrganisationSeulement) {
  ecrire(donnees() / "miroir.json", etat_minimal("a", "/a"));
  const std::string avant = lire(donnees() / "miroir.json");
  Etat b;
  b.org = "b";
  b.racine = "/b";
  ecrire_etat(*app, b);
  EXPECT_EQ(lire(donnees() / "miroir.json"), avant);
  EXPECT_EQ(lire_etat_fichier(donnees() / "miroir-b.json"), b);

  Etat a = b;
  a.org = "a";
  a.racine = "/a2";
  ecrire_etat(*app, a);
  EXPECT_EQ(lire_etat_fichier(donnees() / "miroir.json"), a);
  EXPECT_EQ(lire_etat_fichier(donnees() / "miroir-a.json"), a);
}

TEST_F(EtatMiroir, UnTexteQuiNEstPasDeLUtf8NEcritRien) {
  Etat e;
  e.org = "o";
  e.racine = "/r/\xff";
  ecrire_etat(*app, e);
  EXPECT_FALSE(fs::exists(donnees() / "miroir-o.json"));
  ecrire(donnees() / "miroir-o.json", etat_minimal("o", "/avant"));
  ecrire_etat(*app, e);
  EXPECT_EQ(etat_de(*app, "o")->racine, "/avant");
}

TEST(DansLeStudio, Cas) {
  struct C {
    std::string_view dossier;
    std::optional<std::string_view> studio;
    bool attendu;
  };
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
  ecrire(donnees() / "miroir-a.json", etat_minimal("a", "/s"));
  ecrire(donnees() / "miroir-b.json", etat_minimal("b", "/s/Artiste/"));
  ecrire(donnees() / "miroir-c.json", etat_minimal("c", "/studio"));
  ecrire(donnees() / "miroir-d.json", etat_minimal("d", "/m"));
  EXPECT_EQ(orgs(), (std::vector<std::string>{"a", "b", "c", "d"}));
  poser_studio("/s/");
  EXPECT_EQ(orgs(), (std::vector<std::string>{"c", "d"}));
  // An unreadable studio file is no studio.
  ecrire(donnees() / "studio-artists.json", R"({"racine":"/s"})");
  EXPECT_EQ(orgs(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(EtatMiroir, ActiverRefuseDansLeStudioSansRienEcrire) {
  poser_studio("/s");
  activer(*app, "o", "/s/Artiste");
  EXPECT_FALSE(fs::exists(donnees() / "miroir-o.json"));
  EXPECT_NE(journal().find("miroir o : refusé sur « /s/Artiste », dossier monté par la synchro du studio (ARTISTS)"),
            std::string::npos);
  EXPECT_EQ(journal().find("activé"), std::string::npos);
  EXPECT_FALSE(boucle_prevue);
}

TEST_F(EtatMiroir, ActiverGardeLesCompteursEtLanceLaBoucle) {
  Etat e = etat_complet();
  e.actif = false;
  ecrire_etat(*app, e);
  activer(*app, "o1", "/m/Autre");
  Etat attendu = etat_complet();
  attendu.racine = "/m/Autre";
  attendu.arrete.reset();
  EXPECT_EQ(etat_de(*app, "o1"), attendu);
  EXPECT_NE(journal().find("miroir o1 : activé sur « /m/Autre »"), std::string::npos);
  EXPECT_TRUE(boucle_prevue);
  // The task waits its 3 s on the application's clock; the activity follows no
  // folder here, so the passes pause for good, and the failures the state keeps
  // schedule a replay an hour later.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  horloge->avancer(2s);
  EXPECT_TRUE(boucle_prevue);
  EXPECT_EQ(journal().find("pause"), std::string::npos);
  horloge->avancer(1s);
  EXPECT_TRUE(essai::attendre(
      [&] { return journal().find("miroir : échecs à rejouer dans une heure") != std::string::npos; }));
  EXPECT_NE(journal().find("miroir o1 : pause (l'activité ne suit pas « /m/Autre » sur ce poste)"), std::string::npos);
  EXPECT_TRUE(boucle_prevue);

  activer(*app, "neuf", "/n");
  Etat neuf;
  neuf.org = "neuf";
  neuf.racine = "/n";
  neuf.actif = true;
  EXPECT_EQ(etat_de(*app, "neuf"), neuf);
}

TEST_F(EtatMiroir, LancerBoucleSansDossierActifNeTouchePasLeDrapeau) {
  lancer_boucle(*app, 20);
  EXPECT_FALSE(boucle_prevue);
  ecrire(donnees() / "miroir-o.json", etat_minimal("o", "/r", false));
  lancer_boucle(*app, 20);
  EXPECT_FALSE(boucle_prevue);
  EXPECT_EQ(horloge->en_attente(), 0u);
}

TEST_F(EtatMiroir, HuitAppelsSimultanesUneSeuleTache) {
  ecrire(donnees() / "miroir-o.json", etat_minimal("o", "/r"));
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
  horloge->avancer(20s);
  EXPECT_TRUE(essai::attendre([] { return !boucle_prevue; }));
  // Once done, the next call schedules a new one.
  lancer_boucle(*app, 3600);
  EXPECT_TRUE(boucle_prevue);
  EXPECT_TRUE(horloge->attendre_en_attente(1, 10s));
}

TEST_F(EtatMiroir, EcrivainsConcurrentsJamaisDEtatCasseNiManquant) {
  ecrire_etat(*app, etat_complet());
  std::atomic<bool> fini = false;
  std::atomic<int> manques = 0;
  std::vector<std::thread> lecteurs;
  for (int i = 0; i < 3; ++i) {
    lecteurs.emplace_back([&] {
      while (!fini) {
        auto tous = etats(*app);
        if (tous.size() != 1 || tous[0].org != "o1") ++manques;
      }
    });
  }
  std::vector<std::thread> ecrivains;
  for (int i = 0; i < 8; ++i) {
    ecrivains.emplace_back([&, i] {
      for (std::uint64_t n = 0; n < 40; ++n) {
        Etat e = etat_complet();
        e.fichiers_faits = n;
        e.hors_projet.assign(static_cast<std::size_t>(i + 1), std::string(200, 'x'));
        ecrire_etat(*app, e);
      }
    });
  }
  for (auto& f : ecrivains) f.join();
  fini = true;
  for (auto& f : lecteurs) f.join();
  EXPECT_EQ(manques, 0);
  EXPECT_TRUE(lire_etat_fichier(donnees() / "miroir-o1.json"));
}

// The writer of the test below, in a process of its own: run through exec, so
// that it owns no lock that another thread of the test held at fork time.
TEST(EtatMiroirEcrivain, DISABLED_EcritSansFin) {
  const char* chemin = std::getenv("VRIX_ESSAI_ETAT");
  ASSERT_NE(chemin, nullptr);
  Etat e = etat_complet();
  for (std::uint64_t n = 0;; ++n) {
    e.fichiers_faits = n;
    e.hors_projet.assign(n % 50, std::string(100, 'y'));
    ecrire_etat_fichier(chemin, e);
  }
}

TEST_F(EtatMiroir, UnEcrivainTueEnPleineEcritureLaisseUnEtatLisible) {
  const fs::path chemin = donnees() / "miroir-o1.json";
  fs::create_directories(donnees());
  const pid_t enfant =
      essai::relancer_essai("EtatMiroirEcrivain.DISABLED_EcritSansFin", {"VRIX_ESSAI_ETAT=" + chemin.string()});
  ASSERT_GE(enfant, 0);
  // Each write waits for the disk: on a busy machine a few take seconds.
  EXPECT_TRUE(essai::attendre(
      [&] {
        auto e = lire_etat_fichier(chemin);
        return e && e->fichiers_faits > 3;
      },
      std::chrono::seconds(120)));
  ::kill(enfant, SIGKILL);
  int statut = 0;
  ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
  EXPECT_TRUE(WIFSIGNALED(statut));
  auto e = lire_etat_fichier(chemin);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->org, "o1");
}

}  // namespace
}  // namespace vrix::miroir
