#include "plateforme/linux/fournisseur/signets.hpp"

#include <gtest/gtest.h>

#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme::fournisseur {
namespace {

namespace fs = std::filesystem;

class SignetsEmplacement : public essai::BacASable {};

TEST_F(SignetsEmplacement, UnEmplacementAjouteRenommeEtRetireLaisseLesAutresLignes) {
  const auto fichier = fichier_signets(maison);
  ASSERT_TRUE(fichier);
  EXPECT_EQ(fichier->filename(), "bookmarks");
  EXPECT_EQ(fichier->parent_path().filename(), "gtk-3.0");
  const fs::path lieu = maison / "Library" / "CloudStorage" / "VRIX-MonStudio";
  const std::string adresse = "file://" + lieu.string();

  // Absent file: made with its folder.
  ASSERT_TRUE(ajouter_signet(*fichier, lieu, "Mon Studio"));
  EXPECT_EQ(lire(*fichier), adresse + " VRIX Mon Studio\n");

  ecrire(*fichier, "file:///home/ana/Musique Musique\n" + adresse + " VRIX Mon Studio\nfile:///tmp\n");
  // Twice, or renamed: one line.
  ASSERT_TRUE(ajouter_signet(*fichier, lieu, "Mon Studio"));
  ASSERT_TRUE(ajouter_signet(*fichier, lieu, "Studio B"));
  EXPECT_EQ(lire(*fichier), "file:///home/ana/Musique Musique\nfile:///tmp\n" + adresse + " VRIX Studio B\n");

  ASSERT_TRUE(retirer_signet(*fichier, lieu));
  EXPECT_EQ(lire(*fichier), "file:///home/ana/Musique Musique\nfile:///tmp\n");
  ASSERT_TRUE(retirer_signet(*fichier, lieu));
  EXPECT_EQ(lire(*fichier), "file:///home/ana/Musique Musique\nfile:///tmp\n");
}

TEST_F(SignetsEmplacement, LAdresseEstEchappeeEtXdgConfigHomeSuivi) {
  EXPECT_EQ(ligne_signet("/home/a b/Library/CloudStorage/VRIX-Éa", "É a"),
            "file:///home/a%20b/Library/CloudStorage/VRIX-%C3%89a VRIX É a");
  definir("XDG_CONFIG_HOME", (racine / "config").string());
  EXPECT_EQ(fichier_signets(maison), racine / "config" / "gtk-3.0" / "bookmarks");
  definir("XDG_CONFIG_HOME", "relatif");
  EXPECT_EQ(fichier_signets(maison), maison / ".config" / "gtk-3.0" / "bookmarks");
  EXPECT_EQ(fichier_signets(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vrix::plateforme::fournisseur
