/*
 * Checks how the record of sent files and its imports.json stay in step. The fixture registers an
 * empty state in the application, the tests then load or note entries, and the map in memory is
 * compared with the file in the data folder. Refused files must leave both the map and the file
 * unchanged. The last test has threads note entries together and counts what is on disk after each
 * round.
 */
#include "import/importation.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::importation {
namespace {

class Importations : public essai::AppliEssai {
 protected:
  void SetUp() override {
    essai::AppliEssai::SetUp();
    // The base set-up comes first because `app` is used here.
    app->gerer(Importation{});
  }
  Envoyes envoyes() { return app->etat<Importation>().copie().envoyes; }
};

TEST_F(Importations, ChargementDImportsJson) {
  struct Cas {
    std::string nom;
    std::optional<std::string> contenu;  // none: no file
    Chargement attendu;
  };
  // One value that is not a text spoils the whole object: with "e2" holding 3, the valid "e1" is
  // not kept either.
  const std::vector<Cas> cas = {
      {"absent", std::nullopt, Chargement::rien},
      {"vide", "", Chargement::rien},
      {"tableau", R"(["e1", "f1"])", Chargement::non_conforme},
      {"objet tenant un nombre", R"({"e1": "f1", "e2": 3})", Chargement::non_conforme},
      {"coupé au milieu", R"({"e1": "f1", "e2": "f)", Chargement::non_conforme},
      {"null", "null", Chargement::non_conforme},
      {"texte seul", R"("e1")", Chargement::non_conforme},
  };
  const auto chemin = donnees() / "imports.json";
  for (const auto& c : cas) {
    // Each case starts without the previous one's file; removing an absent file is no error.
    fs::remove(chemin);
    if (c.contenu) ecrire(chemin, *c.contenu);
    EXPECT_EQ(charger_imports(*app), c.attendu) << c.nom;
    EXPECT_TRUE(envoyes().empty()) << c.nom;
    if (c.contenu) {
      EXPECT_EQ(lire(chemin), *c.contenu) << c.nom;
    }
  }

  // A folder in the file's place exists but cannot be read as one, so it counts as refused, not as
  // absent.
  fs::remove(chemin);
  fs::create_directory(chemin);
  EXPECT_EQ(charger_imports(*app), Chargement::non_conforme);
  fs::remove(chemin);

  ecrire(chemin, "{\n  \"e1\": \"f1\",\n  \"e2\": \"f2\"\n}");
  EXPECT_EQ(charger_imports(*app), Chargement::charge);
  EXPECT_EQ(envoyes(), (Envoyes{{"e1", "f1"}, {"e2", "f2"}}));
  EXPECT_TRUE(deja_envoye(*app, "e2"));

  // An object of texts replaces the map whole; a refused file leaves it be.
  ecrire(chemin, R"({"e3": "f3"})");
  EXPECT_EQ(charger_imports(*app), Chargement::charge);
  EXPECT_EQ(envoyes(), (Envoyes{{"e3", "f3"}}));
  ecrire(chemin, "[]");
  EXPECT_EQ(charger_imports(*app), Chargement::non_conforme);
  EXPECT_EQ(envoyes(), (Envoyes{{"e3", "f3"}}));
}

TEST_F(Importations, NoterEnvoyeEcritImportsJson) {
  EXPECT_EQ(texte_imports({}), "{}");
  // The map orders its keys, so "a" comes out first although "b" is given first.
  EXPECT_EQ(texte_imports({{"b", "2"}, {"a", "1"}}), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");

  EXPECT_FALSE(deja_envoye(*app, "e1"));
  noter_envoye(*app, "e1", "premier");
  noter_envoye(*app, "e1", "second");
  noter_envoye(*app, "e2", "autre");
  EXPECT_TRUE(deja_envoye(*app, "e1"));
  const Envoyes attendues{{"e1", "second"}, {"e2", "autre"}};
  EXPECT_EQ(envoyes(), attendues);
  const std::string texte = lire(donnees() / "imports.json");
  EXPECT_EQ(texte, texte_imports(attendues));
  EXPECT_EQ(lire_imports(texte), attendues);
}

// A data folder that cannot be made: the run goes on from memory, nothing is written.
TEST_F(Importations, SansDossierDeDonneesLaMemoireSuffit) {
  ecrire(racine / "fichier", "pas un dossier");
  // The data folder would lie under a regular file, so no directory can be created there, whatever
  // the user's rights.
  definir("XDG_DATA_HOME", (racine / "fichier" / "donnees").string());
  EXPECT_EQ(chemin_imports(*app), std::nullopt);
  noter_envoye(*app, "e1", "f1");
  EXPECT_TRUE(deja_envoye(*app, "e1"));
  EXPECT_EQ(charger_imports(*app), Chargement::rien);
  EXPECT_EQ(envoyes(), (Envoyes{{"e1", "f1"}}));
  EXPECT_EQ(lire(racine / "fichier"), "pas un dossier");
}

// Eight uploads registered at once, round after round: after each round the
// file on disk holds every entry so far, never an older copy put over a newer one.
TEST_F(Importations, HuitFilsNotentEnMemeTemps) {
  constexpr int FILS = 8;
  constexpr int TOURS = 12;
  const auto chemin = donnees() / "imports.json";
  std::vector<std::string> manques;
  int tour = 0;
  // The completion step runs on one thread while all eight are held at the barrier, so it reads
  // the file and changes `tour` and `manques` without a lock. After round 3 it expects 8 * 3 = 24
  // entries.
  std::barrier fin_de_tour(FILS, [&]() noexcept {
    ++tour;
    const auto lues = lire_imports(lire(chemin));
    if (!lues || lues->size() != static_cast<std::size_t>(FILS * tour)) {
      manques.push_back("tour " + std::to_string(tour) + " : " + (lues ? std::to_string(lues->size()) : "illisible"));
    }
  });
  std::vector<std::thread> fils;
  for (int f = 0; f < FILS; ++f) {
    fils.emplace_back([&, f] {
      for (int t = 0; t < TOURS; ++t) {
        // Thread and round are both in the key, so no entry replaces another and the final count
        // is 8 * 12 = 96.
        noter_envoye(*app, "e-" + std::to_string(f) + "-" + std::to_string(t), "f" + std::to_string(t));
        fin_de_tour.arrive_and_wait();
      }
    });
  }
  for (auto& t : fils) t.join();
  EXPECT_TRUE(manques.empty()) << ::testing::PrintToString(manques);
  EXPECT_EQ(lire_imports(lire(chemin)), envoyes());
  EXPECT_EQ(envoyes().size(), std::size_t{FILS * TOURS});
  // Any other file left beside imports.json by the writes fails here.
  for (const auto& entree : fs::directory_iterator(donnees())) {
    EXPECT_EQ(entree.path().filename(), "imports.json");
  }
}

}  // namespace
}  // namespace vrix::importation
