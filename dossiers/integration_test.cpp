#include "dossiers/integration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "service/commun.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::bibliotheque {
namespace {

class FichiersDuDossier : public essai::BacASable {};

// Every regular file at any depth, hidden ones included; neither folders
// nor links, nor what lies behind a linked folder.
TEST_F(FichiersDuDossier, LesFichiersSeulsSansSuivreLesLiens) {
  const fs::path d = racine / "Projet";
  ecrire(d / "Set.als", "s");
  ecrire(d / ".DS_Store", "");
  ecrire(d / "Samples/Imported/kick.wav", "k");
  fs::create_directories(d / "Vide");
  ecrire(racine / "Ailleurs/loin.wav", "l");
  fs::create_directory_symlink(racine / "Ailleurs", d / "Lien");
  fs::create_symlink(racine / "Ailleurs/loin.wav", d / "lien.wav");
  fs::last_write_time(d / "Set.als", fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'600'000'000))));
  auto f = fichiers_du_dossier(d);
  const auto ordre = f;
  std::ranges::sort(f);
  EXPECT_EQ(f, (std::vector<fs::path>{d / ".DS_Store", d / "Samples/Imported/kick.wav", d / "Set.als"}));
  EXPECT_TRUE(fichiers_du_dossier(racine / "absent").empty());

  // The walk with details: the same files in the same order, each with
  // its size and whole-second time; the folder named with a final "/" too.
  for (const fs::path& dossier : {d, fs::path(d.string() + "/")}) {
    const auto vus = fichiers_vus(dossier);
    ASSERT_EQ(vus.size(), ordre.size()) << dossier;
    for (std::size_t i = 0; i < vus.size(); ++i) {
      EXPECT_EQ(vus[i].chemin, ordre[i]);
      ASSERT_TRUE(vus[i].details) << vus[i].chemin;
      EXPECT_EQ(vus[i].details->taille, fs::file_size(ordre[i]));
    }
    const auto set = std::ranges::find(vus, d / "Set.als", &FichierVu::chemin);
    ASSERT_NE(set, vus.end());
    EXPECT_EQ(*set->details, (FichierVu::Details{1, 1'600'000'000}));
  }
  EXPECT_TRUE(fichiers_vus(racine / "absent").empty());
}

TEST(SetsDAbord, LesSetsEtLeHautDAbordLeBackupALaFin) {
  const fs::path d = "/m/VRIX/Nord/En cours/Morceau";
  const std::vector<fs::path> fichiers = {d / "Sub/a.wav", d / "x.als",        d / "backup/b.als", d / "z.wav",
                                          d / "Sub/y.ALS", d / "BACKUP/c.wav", d / "Sub/Backup/e.als",
                                          "/ailleurs/f.wav"};
  const auto o = sets_d_abord(d, fichiers);
  EXPECT_EQ(o.premiers, (std::vector<fs::path>{d / "x.als", d / "z.wav", d / "Sub/y.ALS"}));
  // A path outside the folder counts whole: deeper than one component.
  EXPECT_EQ(o.reste, (std::vector<fs::path>{d / "Sub/a.wav", d / "backup/b.als", d / "BACKUP/c.wav",
                                            d / "Sub/Backup/e.als", "/ailleurs/f.wav"}));
  // The folder written with a final separator is the same folder.
  EXPECT_EQ(sets_d_abord(fs::path("/m/VRIX/Nord/En cours/Morceau/"), fichiers), o);
}

class PlaceDansLaBibliotheque : public essai::BacASable {};

TEST_F(PlaceDansLaBibliotheque, RienOuLeFichierDuFinderSeulement) {
  const fs::path p = racine / "places";
  ecrire(p / "finder/.DS_Store", "");
  fs::create_directories(p / "vide");
  ecrire(p / "son/son.wav", "s");
  ecrire(p / "cache/._x", "");
  ecrire(p / "fichier", "f");
  EXPECT_TRUE(place_libre(p / "absente"));
  EXPECT_TRUE(place_libre(p / "vide"));
  EXPECT_TRUE(place_libre(p / "finder"));
  EXPECT_FALSE(place_libre(p / "son"));
  EXPECT_FALSE(place_libre(p / "cache"));
  EXPECT_FALSE(place_libre(p / "fichier"));
}

// A place its user cannot list counts as empty for `commun::dossier_vide`;
// here it is taken, so the user's files in it never go to the Trash.
TEST_F(PlaceDansLaBibliotheque, UnePlaceIlisibleEstPrise) {
  const fs::path p = racine / "places";
  ecrire(p / "fermee/son.wav", "s");
  fs::permissions(racine, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  fs::permissions(p / "fermee", fs::perms::none);
  const int code = essai::dans_un_enfant(
      [&] {
        int fautes = 0;
        if (place_libre(p / "fermee")) fautes |= 1;
        if (!commun::dossier_vide(p / "fermee")) fautes |= 2;
        return fautes;
      },
      {.sans_privileges = true});
  fs::permissions(p / "fermee", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::bibliotheque
