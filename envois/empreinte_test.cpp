#include "envois/empreinte.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/appli_essai.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"

namespace vrix::importation {
namespace {

using essai::double_service::sha256_hexa;

constexpr std::size_t BLOC = 262'144;

class Empreintes : public essai::AppliEssai {};

// The byte sequence the fingerprint hashes, put together here on its own.
std::string attendue(const std::string& contenu, std::uint64_t taille) {
  std::string suite;
  for (int i = 0; i < 8; ++i) suite += static_cast<char>((taille >> (8 * i)) & 0xff);
  suite += contenu.substr(0, std::min<std::uint64_t>(taille, BLOC));
  if (taille > 2 * BLOC) suite += contenu.substr(contenu.size() - BLOC);
  return sha256_hexa(suite);
}

TEST_F(Empreintes, EmpreintesDeFichiersReels) {
  const std::string a524288 = essai::octets_pseudo_aleatoires(524'288, 1);
  const std::string a524289 = essai::octets_pseudo_aleatoires(524'289, 2);
  const std::string a600000 = essai::octets_pseudo_aleatoires(600'000, 3);
  const std::string a262145 = essai::octets_pseudo_aleatoires(262'145, 4);
  struct Cas {
    std::string nom;
    std::string contenu;
    std::uint64_t taille;
    std::optional<std::string> empreinte;
  };
  const std::vector<Cas> cas = {
      {"vide", "", 0, "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc"},
      {"abc", "abc", 3, "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391"},
      {"un octet après le premier bloc", a262145, 262'145, attendue(a262145, 262'145)},
      {"524288 : pas de troisième bloc", a524288, 524'288, attendue(a524288, 524'288)},
      {"524289 : troisième bloc", a524289, 524'289, attendue(a524289, 524'289)},
      {"taille plus petite : la vraie fin du fichier", a600000, 550'000, attendue(a600000, 550'000)},
      {"le premier bloc finit trop tôt", std::string(100, 'x'), 200, std::nullopt},
  };
  for (const auto& c : cas) {
    const auto chemin = racine / (c.nom + ".bin");
    ecrire(chemin, c.contenu);
    EXPECT_EQ(empreinte(*app, chemin, c.taille), c.empreinte) << c.nom;
  }
  EXPECT_NE(attendue(a524288, 524'288), sha256_hexa(a524288));
  EXPECT_EQ(empreinte(*app, racine / "absent.bin", 0), std::nullopt);
}

// What the fingerprint leaves out: two files that differ only there match;
// one byte on either side of it does not.
TEST_F(Empreintes, CeQueLEmpreinteNeLitPas) {
  struct Cas {
    std::size_t taille;
    std::size_t change;
    bool egales;
  };
  const std::vector<Cas> cas = {
      {400'000, 262'144, true},  {400'000, 399'999, true},  {400'000, 262'143, false},
      {600'000, 262'144, true},  {600'000, 337'855, true},  {600'000, 300'000, true},
      {600'000, 262'143, false}, {600'000, 337'856, false}, {600'000, 599'999, false},
  };
  for (const auto& c : cas) {
    const std::string a = essai::octets_pseudo_aleatoires(c.taille, 9);
    std::string b = a;
    b[c.change] = static_cast<char>(b[c.change] ^ 0x5a);
    const auto pa = racine / ("a-" + std::to_string(c.change));
    const auto pb = racine / ("b-" + std::to_string(c.change));
    ecrire(pa, a);
    ecrire(pb, b);
    const auto ea = empreinte(*app, pa, c.taille);
    ASSERT_TRUE(ea);
    EXPECT_EQ(ea == empreinte(*app, pb, c.taille), c.egales) << c.taille << " changé à " << c.change;
  }
}

struct timespec date_de(const fs::path& chemin) {
  struct stat s {};
  EXPECT_EQ(::stat(chemin.c_str(), &s), 0);
  return s.st_mtim;
}

void dater(const fs::path& chemin, struct timespec quand) {
  const struct timespec dates[2] = {quand, quand};
  ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), dates, 0), 0);
}

TEST_F(Empreintes, CacheParCheminTailleEtDate) {
  const auto chemin = racine / "prise.wav";
  ecrire(chemin, "premier");
  const auto premiere = empreinte(*app, chemin, 7);
  ASSERT_TRUE(premiere);
  const auto date = date_de(chemin);

  // Same size and time restored: the cache answers, the file is not read.
  ecrire(chemin, "second!");
  dater(chemin, date);
  EXPECT_EQ(empreinte(*app, chemin, 7), premiere);

  // A nanosecond later is another file.
  dater(chemin, {date.tv_sec, (date.tv_nsec + 1) % 1'000'000'000});
  EXPECT_EQ(empreinte(*app, chemin, 7), attendue("second!", 7));
}

TEST(CacheEmpreintes, ReparDeZeroAuDelaDuPlafond) {
  CacheEmpreintes cache;
  const auto cle = [](std::size_t i) { return CleEmpreinte{"/f/" + std::to_string(i), i, std::nullopt}; };
  for (std::size_t i = 0; i < CacheEmpreintes::PLAFOND; ++i) cache.inserer(cle(i), "e");
  EXPECT_EQ(cache.taille(), 200'000u);
  cache.inserer(cle(200'000), "e");
  EXPECT_EQ(cache.taille(), 200'001u);
  cache.inserer(cle(200'001), "derniere");
  EXPECT_EQ(cache.taille(), 1u);
  EXPECT_EQ(cache.chercher(cle(200'001)), "derniere");
  EXPECT_EQ(cache.chercher(cle(0)), std::nullopt);
}

TEST(CacheEmpreintes, LaDateCompteMemeAbsente) {
  CacheEmpreintes cache;
  cache.inserer({"/a", 3, std::nullopt}, "sans date");
  cache.inserer({"/a", 3, 5}, "date 5");
  EXPECT_EQ(cache.chercher({"/a", 3, std::nullopt}), "sans date");
  EXPECT_EQ(cache.chercher({"/a", 3, 5}), "date 5");
  EXPECT_EQ(cache.chercher({"/a", 4, 5}), std::nullopt);
  EXPECT_EQ(cache.chercher({"/a", 3, 6}), std::nullopt);
}

// The placeholder test comes before the cache: a file evicted since it was
// fingerprinted has no fingerprint, whatever the cache holds.
TEST_F(Empreintes, SubstitutAvantLeCache) {
  const auto chemin = racine / "nuage.wav";
  ecrire(chemin, "contenu");
  const auto connue = empreinte(*app, chemin, 7);
  ASSERT_TRUE(connue);
  nuage->marquer(chemin);
  EXPECT_EQ(empreinte(*app, chemin, 7), std::nullopt);
  nuage->effacer(chemin);
  EXPECT_EQ(empreinte(*app, chemin, 7), connue);
  EXPECT_TRUE(nuage->demandes().empty());
}

// Seen in pieces as a download writes them, a body gives the same SHA-256 and
// fingerprint as the file read back, whatever the cut of the pieces, around
// each edge of the fingerprint's blocks; a start again forgets what came before.
TEST_F(Empreintes, EnFluxCommeLeFichierRelu) {
  const std::vector<std::size_t> tailles = {0,         1,         BLOC - 1,  BLOC,          BLOC + 1,
                                            2 * BLOC,  2 * BLOC + 1, 3 * BLOC + 7, 4 * BLOC + 4096};
  const std::vector<std::size_t> pieces = {1, 4093, BLOC, 700'000};
  for (const auto taille : tailles) {
    const std::string contenu = essai::octets_pseudo_aleatoires(taille, static_cast<unsigned>(taille));
    const auto chemin = racine / fmt::format("flux-{}.bin", taille);
    ecrire(chemin, contenu);
    for (const auto piece : pieces) {
      EmpreintesEnFlux lue;
      const std::string avant = "d'avant";
      lue.ajouter(std::span(reinterpret_cast<const unsigned char*>(avant.data()), avant.size()));
      lue.recommencer();
      for (std::size_t fait = 0; fait < taille; fait += piece) {
        const std::string_view morceau = std::string_view(contenu).substr(fait, piece);
        lue.ajouter(std::span(reinterpret_cast<const unsigned char*>(morceau.data()), morceau.size()));
      }
      EXPECT_EQ(lue.octets(), taille) << taille << " / " << piece;
      EXPECT_EQ(lue.empreinte(), empreinte(*app, chemin, taille)) << taille << " / " << piece;
      EXPECT_EQ(lue.sha256(), sha256_hexa(contenu)) << taille << " / " << piece;
      lue.finir();
      EXPECT_EQ(lue.empreinte(), empreinte(*app, chemin, taille)) << taille << " / " << piece;
    }
  }
}

// A file named from a body seen whole takes that fingerprint without a read,
// and leaves it in the cache; a count that is not the size, or a placeholder,
// falls back to the plain rule.
TEST_F(Empreintes, DescendueSansRelire) {
  const auto chemin = racine / "descendue.wav";
  ecrire(chemin, "vu en route");
  EmpreintesEnFlux lue;
  const std::string vu = "vu en route";
  lue.ajouter(std::span(reinterpret_cast<const unsigned char*>(vu.data()), vu.size()));
  // Changed on disk after it was seen: the fingerprint is the bytes seen.
  const auto date = date_de(chemin);
  ecrire(chemin, "VU EN ROUTE");
  dater(chemin, date);
  EXPECT_EQ(empreinte_descendue(*app, chemin, 11, &lue), attendue(vu, 11));
  EXPECT_EQ(empreinte(*app, chemin, 11), attendue(vu, 11));

  EXPECT_EQ(empreinte_descendue(*app, racine / "autre.wav", 12, &lue), std::nullopt);
  EXPECT_EQ(empreinte_descendue(*app, racine / "autre.wav", 11, nullptr), std::nullopt);
  nuage->marquer(chemin);
  EXPECT_EQ(empreinte_descendue(*app, chemin, 11, &lue), std::nullopt);
}

}  // namespace
}  // namespace vrix::importation
