#include "plateforme/corbeille.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/bac_a_sable.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/enfant.hpp"

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;

class Corbeille : public essai::BacASable {
 protected:
  fs::path corbeille() const { return maison / ".local/share/Trash"; }

  // Path= of each record of the home Trash, by name in the Trash.
  std::map<std::string, std::string> chemins_notes() const { return essai::notes_de_corbeille(corbeille()); }
};

// GLib reads the home and data folders once per process: each move runs in a
// child that starts with this sandbox.
TEST_F(Corbeille, FichierDossierEtLienVontALaCorbeilleDeLaMaison) {
  ecrire(racine / "sons/son à moi.wav", "RIFF");
  ecrire(racine / "projet/a/b.als", "x");
  ecrire(racine / "cible/garde.txt", "garde");
  fs::create_directory_symlink(racine / "cible", racine / "lien");
  const int code = essai::dans_un_enfant([&] {
    int r = 0;
    if (!mettre_a_la_corbeille(racine / "sons/son à moi.wav")) r |= 1;
    if (!mettre_a_la_corbeille(racine / "projet")) r |= 2;
    if (!mettre_a_la_corbeille(racine / "lien")) r |= 4;
    // Nothing there: a failure with the system's reason.
    auto absent = mettre_a_la_corbeille(racine / "absent");
    if (absent || absent.error().empty()) r |= 8;
    return r;
  });
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(racine / "sons/son à moi.wav")));
  EXPECT_FALSE(fs::exists(racine / "projet"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(racine / "lien")));
  // The link went, not what it points to.
  EXPECT_EQ(lire(racine / "cible/garde.txt"), "garde");
  EXPECT_TRUE(fs::is_symlink(corbeille() / "files/lien"));
  EXPECT_EQ(lire(corbeille() / "files/son à moi.wav"), "RIFF");
  EXPECT_EQ(lire(corbeille() / "files/projet/a/b.als"), "x");
  const auto notes = chemins_notes();
  const std::string r = racine.string();
  EXPECT_EQ(notes.at("son à moi.wav"), r + "/sons/son%20%C3%A0%20moi.wav");
  EXPECT_EQ(notes.at("projet"), r + "/projet");
  EXPECT_EQ(notes.at("lien"), r + "/lien");
  EXPECT_EQ(notes.size(), 3u);
}

}  // namespace
}  // namespace vrix::plateforme
