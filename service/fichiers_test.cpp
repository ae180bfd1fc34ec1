#include "service/fichiers.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/appli.hpp"
#include "service/commun.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

class Fichiers : public essai::BacASable {};

TEST_F(Fichiers, EcritureAtomiqueSansResteEtSurUnResteAncien) {
  const fs::path cible = racine / "dossier.json";
  const fs::path temporaire = racine / "dossier.json.ecriture";
  ASSERT_TRUE(fichiers::ecrire_atomique(cible, "{\"a\":1}"));
  EXPECT_EQ(lire(cible), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(temporaire));

  ecrire(temporaire, std::string(10000, 'z'));  // left by an interrupted write
  ASSERT_TRUE(fichiers::ecrire_atomique(cible, "{}"));
  EXPECT_EQ(lire(cible), "{}");
  EXPECT_FALSE(fs::exists(temporaire));
}

TEST_F(Fichiers, EchecLaisseLaCibleIntacte) {
  const fs::path cible = racine / "occupe";
  fs::create_directories(cible / "dedans");
  auto r = fichiers::ecrire_atomique(cible, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(cible / "dedans"));

  EXPECT_FALSE(fichiers::ecrire_atomique(racine / "absent" / "f.json", "x"));
}

TEST_F(Fichiers, TemporaireSansRenommer) {
  const fs::path cible = racine / "dossier.json";
  auto t = fichiers::ecrire_temporaire(cible, "abc");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, racine / "dossier.json.ecriture");
  EXPECT_EQ(lire(*t), "abc");
  EXPECT_FALSE(fs::exists(cible));
}

TEST_F(Fichiers, CheminCreeLeDossierDeDonnees) {
  Appli app;
  auto p = fichiers::chemin(app, "config.json");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, donnees() / "config.json");
  EXPECT_TRUE(fs::is_directory(donnees()));
}

TEST_F(Fichiers, DossierDeDonneesOccupeParUnFichier) {
  Appli app;
  ecrire(donnees(), "pas un dossier");
  EXPECT_EQ(fichiers::chemin(app, "config.json"), std::nullopt);
}

TEST_F(Fichiers, DossierPersonnel) {
  struct Cas {
    std::optional<std::string> home, profil;
    std::optional<fs::path> attendu;
  };
  const std::vector<Cas> cas = {
      {"/h", "/p", fs::path("/h")},
      {"", "/p", fs::path("")},
      {std::nullopt, "/p", fs::path("/p")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cas) {
    definir("HOME", c.home);
    definir("USERPROFILE", c.profil);
    EXPECT_EQ(commun::dossier_personnel(), c.attendu) << c.home.value_or("<absent>");
  }
}

TEST_F(Fichiers, ConteneurPartage) {
  EXPECT_EQ(fichiers::conteneur_partage(), maison / ".local/share/QX3TB7LW2N.app.vrix.radivo");
  definir("HOME", std::nullopt);
  EXPECT_EQ(fichiers::conteneur_partage(), std::nullopt);
}

TEST(RacinePaquet, TroisiemeParentEnPointApp) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cas = {
      {"/Applications/Vrix.app/Contents/MacOS/vrix-desktop", fs::path("/Applications/Vrix.app")},
      {"/home/u/build/normal/bin/vrix-desktop", std::nullopt},
      {"/x/Vrix.APP/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/x/Vrix.app.bak/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/a/b", std::nullopt},
  };
  for (const auto& [exe, attendu] : cas) EXPECT_EQ(fichiers::racine_paquet_de(exe), attendu) << exe;
}

TEST_F(Fichiers, ExtensionFinderSeulementEnDossier) {
  const fs::path paquet = racine / "Vrix.app";
  const fs::path plugins = paquet / "Contents" / "PlugIns";
  EXPECT_FALSE(fichiers::extension_finder_sous(paquet));
  EXPECT_FALSE(fichiers::extension_finder_sous(std::nullopt));
  ecrire(plugins / "Vrix Fichiers.appex", "fichier");
  EXPECT_FALSE(fichiers::extension_finder_sous(paquet));
  fs::remove(plugins / "Vrix Fichiers.appex");
  fs::create_directories(racine / "ailleurs");
  fs::create_directory_symlink(racine / "ailleurs", plugins / "Vrix Fichiers.appex");
  EXPECT_TRUE(fichiers::extension_finder_sous(paquet));
}

TEST_F(Fichiers, MessagesDisque) {
  Appli app;
  const std::vector<std::pair<std::error_code, std::string>> cas = {
      {{EACCES, std::system_category()}, "VRIX n'a pas le droit d'écrire à cet endroit."},
      {{EPERM, std::generic_category()}, "VRIX n'a pas le droit d'écrire à cet endroit."},
      {{ENOSPC, std::system_category()}, "Plus de place sur le disque."},
      {{EIO, std::system_category()}, "L'écriture sur le disque a échoué."},
      {std::make_error_code(std::future_errc::no_state), "L'écriture sur le disque a échoué."},
  };
  for (const auto& [erreur, attendu] : cas) EXPECT_EQ(fichiers::message_disque(app, erreur), attendu);
  EXPECT_NE(lire(donnees() / "journal.txt").find(" disque : Permission denied\n"), std::string::npos);
}

}  // namespace
}  // namespace vrix
