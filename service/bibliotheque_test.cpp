/*
 * Exercises the links file and the "integrer.json" registrations against real files in a test home
 * and data folder. One fixture writes raw text as the links file, then checks what the readers
 * keep of it; a second builds on it and compares the registration file and the journal before and
 * after each call. The last test runs a registration on a second thread to show that it waits for
 * the shared file lock.
 */
#include "service/bibliotheque.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "tests/appli_paresseuse.hpp"

namespace vrix::bibliotheque {
namespace {

class Liens : public essai::AppliParesseuse {
 protected:
  // Takes raw text, not a map, so a test can also install malformed content.
  void liens(std::string_view json) {
    fs::create_directories(donnees());
    ecrire(donnees() / "bibliotheque-liens.json", json);
  }
};

TEST_F(Liens, SeulsLesDossiersExistants) {
  fs::create_directories(maison / "VRIX/En cours/Beat");
  ecrire(maison / "VRIX/fichier", "");
  // One link per case: p1 names a real folder, p2 a missing path, p3 a regular file. Only p1 may
  // come back, so existing on disk is not enough.
  liens(R"({"p1": ")" + (maison / "VRIX/En cours/Beat").string() + R"(", "p2": "/nulle/part", "p3": ")" +
        (maison / "VRIX/fichier").string() + R"("})");
  auto l = lire_liens(app());
  // Fatal on failure, because at("p1") below throws when the key is absent.
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.at("p1"), (maison / "VRIX/En cours/Beat").string());
  EXPECT_EQ(dossier_lie(app(), "p1"), (maison / "VRIX/En cours/Beat").string());
  EXPECT_EQ(dossier_lie(app(), "p2"), std::nullopt);
  // The file itself is left as it was.
  EXPECT_NE(lire(donnees() / "bibliotheque-liens.json").find("p2"), std::string::npos);
}

TEST_F(Liens, FichierAbsentOuIllisible) {
  EXPECT_TRUE(lire_liens(app()).empty());
  // A single value that is not text voids the whole file: in the fourth case p1 is well formed,
  // yet the null of p2 leaves no link at all.
  for (const char* contenu : {"", "[1,2]", "{\"p1\": 3}", "{\"p1\": \"/tmp\", \"p2\": null}", "{pas du json"}) {
    liens(contenu);
    EXPECT_TRUE(lire_liens(app()).empty()) << contenu;
  }
  // A folder under the file's name makes the read itself fail, not the parsing; the file has to go
  // first for the folder to take its name.
  fs::remove(donnees() / "bibliotheque-liens.json");
  fs::create_directories(donnees() / "bibliotheque-liens.json");
  EXPECT_TRUE(lire_liens(app()).empty());
}

TEST_F(Liens, RacineDansLeDossierPersonnel) {
  EXPECT_EQ(bibliotheque::racine(), maison / "VRIX");
  definir("HOME", std::nullopt);
  definir("USERPROFILE", std::nullopt);
  EXPECT_EQ(bibliotheque::racine(), std::nullopt);
}

class Inscription : public Liens {
 protected:
  fs::path fichier() const { return donnees() / "integrer.json"; }
};

TEST_F(Inscription, HorsDeLaBibliothequeSeulement) {
  const fs::path dehors = maison / "Musique/En cours/Beat";
  inscrire(app(), "p1", dehors);
  inscrire(app(), "p2", maison / "Musique/Autre");
  // A second registration of a project keeps its last folder.
  inscrire(app(), "p1", maison / "Musique/Sortis/Beat");
  // The comparison is byte for byte: nlohmann::json sorts its keys, so p1 comes before p2, and
  // dump(2) gives the two-space layout.
  const nlohmann::json attendu = {{"p1", (maison / "Musique/Sortis/Beat").string()},
                                  {"p2", (maison / "Musique/Autre").string()}};
  EXPECT_EQ(lire(fichier()), attendu.dump(2));
  EXPECT_NE(journal().find("bibliothèque : « " + dehors.string() + " » y passera quand Live l'aura fermé"),
            std::string::npos);

  const std::string avant = lire(fichier());
  const std::string journal_avant = journal();
  // Neither a folder inside the library nor the library itself is registered, and the journal
  // stays silent too.
  inscrire(app(), "p3", maison / "VRIX/Studio/En cours/Beat");
  inscrire(app(), "p3", maison / "VRIX");
  EXPECT_EQ(lire(fichier()), avant);
  EXPECT_EQ(journal(), journal_avant);
  // Only whole names count: "VRIX 2" is not inside "VRIX".
  inscrire(app(), "p4", maison / "VRIX 2/Beat");
  EXPECT_NE(lire(fichier()).find("p4"), std::string::npos);
}

TEST_F(Inscription, FichierIllisibleJamaisRecrit) {
  fs::create_directories(donnees());
  for (const char* contenu : {"{pas du json", "[\"p\"]", "{\"p1\": 3}", "{\"p1\": null}"}) {
    ecrire(fichier(), contenu);
    inscrire(app(), "p2", maison / "Musique/Beat");
    EXPECT_EQ(lire(fichier()), contenu);
  }
  // The expected text stops at the inner parenthesis, as the detail after it varies with the
  // content.
  EXPECT_NE(journal().find("bibliothèque : « " + (maison / "Musique/Beat").string() +
                           " » pas inscrit (integrer.json illisible, rien n'est récrit ("),
            std::string::npos);
  EXPECT_EQ(journal().find("y passera"), std::string::npos);
  // A file that cannot be read at all is not replaced either.
  fs::remove(fichier());
  fs::create_directories(fichier());
  inscrire(app(), "p2", maison / "Musique/Beat");
  EXPECT_TRUE(fs::is_directory(fichier()));
}

// Whoever holds the library-files lock finishes its read-modify-write before
// the registration reads: neither loses the other's member.
TEST_F(Inscription, SousLeVerrouDesFichiers) {
  fs::create_directories(donnees());
  ecrire(fichier(), "{}");
  // First call made here, so the application is not first requested from the second thread.
  app();
  std::unique_lock tenu(verrou_fichiers);
  std::thread t([this] { inscrire(app(), "p1", maison / "Musique/Beat"); });
  // Long enough for a registration that ignored the lock to have written.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lire(fichier()), "{}");
  // Plays the other writer, still under the lock. A registration that had read "{}" before waiting
  // would write back p1 alone and lose "autre".
  ecrire(fichier(), R"({"autre": "/ailleurs"})");
  // Released before the join, or the two threads would wait for each other forever.
  tenu.unlock();
  t.join();
  const auto j = nlohmann::json::parse(lire(fichier()));
  EXPECT_EQ(j, (nlohmann::json{{"autre", "/ailleurs"}, {"p1", (maison / "Musique/Beat").string()}}));
}

}  // namespace
}  // namespace vrix::bibliotheque
