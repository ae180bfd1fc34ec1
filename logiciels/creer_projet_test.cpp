#include "logiciels/creer_projet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::ouvrir {
namespace {

class CopierModele : public essai::BacASable {};

// A file template is copied as it is; one already at the destination is
// never overwritten: the failure comes back.
TEST_F(CopierModele, UnFichierSansEcraser) {
  ecrire(racine / "Base.als", "modèle");
  ASSERT_TRUE(copier_modele(racine / "Base.als", racine / "Neuf.als"));
  EXPECT_EQ(lire(racine / "Neuf.als"), "modèle");
  ecrire(racine / "Pris.als", "à moi");
  const auto r = copier_modele(racine / "Base.als", racine / "Pris.als");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(lire(racine / "Pris.als"), "à moi");
  EXPECT_FALSE(copier_modele(racine / "Absent.als", racine / "Autre.als"));
}

// A package is copied whole, with the parents of its destination; a link to
// a folder is not followed, a link to a file gives the file's bytes.
TEST_F(CopierModele, UnDossierEntier) {
  const fs::path m = racine / "Studio.ptx";
  ecrire(m / "Session.ptx", "s");
  ecrire(m / "A" / "B" / "c.txt", "c");
  fs::create_directories(m / "Vide");
  fs::create_directory_symlink(m / "A", m / "Boucle");
  fs::create_symlink(m / "Session.ptx", m / "Lien.ptx");
  const fs::path d = racine / "VRIX" / "Nord" / "Prise" / "Prise.ptx";
  ASSERT_TRUE(copier_modele(m, d));
  EXPECT_EQ(lire(d / "Session.ptx"), "s");
  EXPECT_EQ(lire(d / "A" / "B" / "c.txt"), "c");
  EXPECT_TRUE(fs::is_directory(d / "Vide"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "Boucle")));
  EXPECT_FALSE(fs::is_symlink(d / "Lien.ptx"));
  EXPECT_EQ(lire(d / "Lien.ptx"), "s");
}

// For a user without privileges: a folder of the package it cannot list is
// skipped and the rest copied; a file it cannot read stops the copy.
TEST_F(CopierModele, IlisibleSauteIllisibleArrete) {
  const fs::path m = racine / "Studio.ptx";
  ecrire(m / "Session.ptx", "s");
  ecrire(m / "Ferme" / "x.wav", "x");
  ecrire(m / "Ouvert" / "y.wav", "y");
  fs::create_directories(racine / "copies");
  for (const fs::path& p : {racine, m, m / "Ouvert", racine / "copies"})
    fs::permissions(p, fs::perms::all, fs::perm_options::add);
  for (const fs::path& f : {m / "Session.ptx", m / "Ouvert" / "y.wav"})
    fs::permissions(f, fs::perms::others_read, fs::perm_options::add);
  fs::permissions(m / "Ferme", fs::perms::none);
  const fs::path d = racine / "copies" / "Prise.ptx";
  const int code = essai::dans_un_enfant(
      [&] {
        int fautes = 0;
        if (!copier_modele(m, d)) fautes |= 1;
        std::error_code ec;
        if (!fs::is_regular_file(d / "Session.ptx", ec) || !fs::is_regular_file(d / "Ouvert" / "y.wav", ec))
          fautes |= 2;
        if (fs::exists(d / "Ferme" / "x.wav", ec)) fautes |= 4;
        return fautes;
      },
      {.sans_privileges = true});
  EXPECT_EQ(code, 0);

  fs::permissions(m / "Session.ptx", fs::perms::none);
  const int arret = essai::dans_un_enfant(
      [&] {
        const auto r = copier_modele(m, racine / "copies" / "Encore.ptx");
        return !r && r.error() == std::make_error_code(std::errc::permission_denied) ? 0 : 1;
      },
      {.sans_privileges = true});
  EXPECT_EQ(arret, 0);
}

// Each media folder with its parents; a name that cannot be made stops the
// list there.
TEST_F(CopierModele, DossiersDeMedias) {
  constexpr std::array<std::string_view, 3> noms = {"Audio Files", "Bounced Files/Mix", "Session File Backups"};
  ASSERT_TRUE(creer_medias(noms, racine / "Prise"));
  for (const auto n : noms) EXPECT_TRUE(fs::is_directory(racine / "Prise" / fs::path(n))) << n;
  ecrire(racine / "Autre" / "Bounced Files", "un fichier");
  const auto r = creer_medias(noms, racine / "Autre");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(racine / "Autre" / "Audio Files"));
  EXPECT_FALSE(fs::exists(racine / "Autre" / "Session File Backups"));
}

}  // namespace
}  // namespace vrix::ouvrir
