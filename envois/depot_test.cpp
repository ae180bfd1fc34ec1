/*
 * Checks the SHA-256 digest of bytes in memory and of files on disk, mostly against the digest
 * computed by the test double. The file tests also pin down the order of decisions: an iCloud
 * placeholder is reported before any opening is tried, and read failures carry the system's own
 * text after a fixed French prefix.
 */
#include "envois/depot.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/appli_essai.hpp"
#include "tests/double/jeton.hpp"
#include "tests/enfant.hpp"
#include "tests/octets.hpp"

namespace vrix::depot {
namespace {

constexpr std::size_t MIO = 1024 * 1024;

TEST(EmpreinteOctets, CommeOpenSSL) {
  // The well-known SHA-256 test value for "abc", written out so that one check does not depend on
  // the double's digest.
  EXPECT_EQ(empreinte_octets("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(empreinte_octets(""), essai::double_service::sha256_hexa(""));
  // 3145745 bytes: the 17 extra ones leave a last block shorter than the 64 bytes SHA-256 works
  // on.
  const std::string gros = essai::octets_pseudo_aleatoires(3 * MIO + 17, 5);
  EXPECT_EQ(empreinte_octets(gros), essai::double_service::sha256_hexa(gros));
}

class EmpreinteFichier : public essai::AppliEssai {};

TEST_F(EmpreinteFichier, CommeOpenSSLAuxBornesDeLecture) {
  // Empty, one byte, then one below, at and one above 1 MiB, and an exact multiple: the sizes
  // where reading in chunks could lose or repeat data.
  for (std::size_t taille : {std::size_t{0}, std::size_t{1}, MIO - 1, MIO, MIO + 1, 3 * MIO}) {
    const std::string contenu = essai::octets_pseudo_aleatoires(taille, static_cast<unsigned>(taille));
    const auto chemin = racine / ("f" + std::to_string(taille));
    ecrire(chemin, contenu);
    auto e = empreinte_fichier(*app, chemin);
    ASSERT_TRUE(e) << taille << " : " << e.error();
    EXPECT_EQ(*e, essai::double_service::sha256_hexa(contenu)) << taille;
  }
}

TEST_F(EmpreinteFichier, EchecsDeLectureAvecLeTexteDuSysteme) {
  fs::create_directory(racine / "dossier");
  auto dossier = empreinte_fichier(*app, racine / "dossier");
  ASSERT_FALSE(dossier);
  EXPECT_TRUE(dossier.error().starts_with("Lecture impossible : ")) << dossier.error();
  // Only some system text is required after the prefix here; the exact wording is checked on the
  // missing file below.
  EXPECT_GT(dossier.error().size(), std::strlen("Lecture impossible : "));

  auto absent = empreinte_fichier(*app, racine / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Lecture impossible : No such file or directory");

  // The folders open to all: only the file's own mode stands in the way.
  const auto prive = racine / "ouvert" / "prive.wav";
  fs::create_directory(prive.parent_path());
  fs::permissions(racine, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(prive.parent_path(), fs::perms::all);
  ecrire(prive, "secret");
  fs::permissions(prive, fs::perms::owner_read | fs::perms::owner_write);
  // The control case: it lies in the same folder and stays readable, so a refusal of the other
  // file cannot come from the path leading to it.
  const auto public_ = prive.parent_path() / "public.wav";
  ecrire(public_, "public");
  fs::permissions(public_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Runs in a child without privileges, because root bypasses file modes and would read the
  // private file anyway.
  const auto vu = essai::texte_d_un_enfant(
      [&] {
        auto r = empreinte_fichier(*app, prive);
        auto p = empreinte_fichier(*app, public_);
        return (r ? *r : r.error()) + " | " + (p ? *p : p.error());
      },
      {.sans_privileges = true});
  EXPECT_EQ(vu, "Lecture impossible : Permission denied | " + essai::double_service::sha256_hexa("public"));
}

// The placeholder test comes before any opening: a path that is not even
// there gives the iCloud message, not a read failure.
TEST_F(EmpreinteFichier, SubstitutJamaisOuvert) {
  const auto absent = racine / "nuage.wav";
  // The path is marked while nothing exists there, so an attempt to open it would show up as a
  // different message.
  nuage->marquer(absent);
  EXPECT_TRUE(dans_icloud(*app, absent));
  auto e = empreinte_fichier(*app, absent);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(),
            "Ce fichier est dans iCloud, pas sur ce Mac. Télécharge-le d'abord (clic droit, « Télécharger maintenant »).");

  // Once the file exists and the mark is gone, the same path gives a digest: the earlier answer
  // was not remembered.
  ecrire(absent, "revenu");
  nuage->effacer(absent);
  EXPECT_EQ(empreinte_fichier(*app, absent), essai::double_service::sha256_hexa("revenu"));
  EXPECT_TRUE(nuage->demandes().empty());
}

}  // namespace
}  // namespace vrix::depot
