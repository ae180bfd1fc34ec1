/*
 * Pins down small helpers of the mirror: shortening an error text, naming a dated copy, finding
 * the keep mark, pinning a folder, matching a name and asking for free space. The first two tests
 * work on strings and paths alone; the Stockage ones use real folders, links and attributes, made
 * in a sandbox under racine. Steps inside a test depend on their order, as later checks rely on
 * marks, attributes and environment variables set before them.
 */
#include <gtest/gtest.h>

#include "miroir/chemins_projets.hpp"
#include "miroir/descente.hpp"
#include "miroir/echecs.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "plateforme/attributs.hpp"
#include "service/commun.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

namespace fs = std::filesystem;

TEST(RaisonCourte, Marques) {
  struct C {
    const char* texte;
    const char* attendu;
  };
  const std::vector<C> cas = {
      {"Envoi refusé (403) [PUT https://s/x?sig=1] corps", "Envoi refusé (403)"},
      {"Échec [POST /rest/v1/rpc/x] : error sending", "Échec"},
      {"Lecture impossible : error reading file [PUT x]", "Lecture impossible"},
      {" [POST x]", ""},
      {"sans marque [GET x]", "sans marque [GET x]"},
      {"[PUT x]", "[PUT x]"},  // the marker starts with a space
      {"", ""},
  };
  // In these cases the cut falls at a space followed by a bracketed PUT or POST: "(403)" before it
  // stays, what follows the bracket goes with it, and a GET marker is left alone.
  for (const auto& c : cas) EXPECT_EQ(miroir::raison_courte(c.texte), c.attendu) << c.texte;
}

TEST(NomDeCopie, SessionDansBackupAutresACote) {
  const std::string d = "2025-03-07 14h05";
  EXPECT_EQ(descente::nom_de_copie("/p/Beat/kick.wav", d), fs::path("/p/Beat/kick (VRIX 2025-03-07 14h05).wav"));
  EXPECT_EQ(descente::nom_de_copie("/p/Beat/Beat.als", d), fs::path("/p/Beat/Backup/Beat [2025-03-07 14h05].als"));
  EXPECT_EQ(descente::nom_de_copie("/p/Beat/Beat.ALS", d), fs::path("/p/Beat/Backup/Beat [2025-03-07 14h05].ALS"));
  // A name with no extension gets the date at its end. ".als" is such a name too: std::filesystem
  // takes a leading dot as part of the stem, so this file does not go to Backup.
  EXPECT_EQ(descente::nom_de_copie("/p/README", d), fs::path("/p/README (VRIX 2025-03-07 14h05)"));
  EXPECT_EQ(descente::nom_de_copie("/p/.als", d), fs::path("/p/.als (VRIX 2025-03-07 14h05)"));
  // Just the last extension is split off: a.b.wav has the stem a.b.
  EXPECT_EQ(descente::nom_de_copie("/p/a.b.wav", d), fs::path("/p/a.b (VRIX 2025-03-07 14h05).wav"));
}

class Stockage : public essai::BacASable {};

TEST_F(Stockage, GardeSurLeMacRegleDeProfondeur) {
  // racine is at least /tmp/vrix-essai-XXXX: two components plus the root.
  const fs::path bibliotheque = racine / "VRIX";
  const fs::path projet = bibliotheque / "En cours" / "Beat";
  fs::create_directories(projet / "Stems");
  EXPECT_FALSE(stockage::garde_sur_le_mac(projet / "Stems" / "kick.wav"));
  // The mark sits one level above Stems, so the search has to climb from the given path through
  // its parents. kick.wav itself is not created: the path need not exist.
  ecrire(projet / ".garder-sur-le-mac", "");
  EXPECT_TRUE(stockage::garde_sur_le_mac(projet / "Stems" / "kick.wav"));
  EXPECT_TRUE(stockage::garde_sur_le_mac(projet));
  // A mark keeps its own folder and what lies below it, not the parent.
  EXPECT_FALSE(stockage::garde_sur_le_mac(bibliotheque / "En cours"));
  fs::remove(projet / ".garder-sur-le-mac");
  fs::create_directories(projet / ".garder-sur-le-mac");  // any entry counts
  EXPECT_TRUE(stockage::garde_sur_le_mac(projet / "x"));
}

TEST_F(Stockage, MarqueTropHauteNeGardeRien) {
  // /tmp/vrix-essai-X has three components; /tmp/vrix-essai-X/a is the /a/b/c/d depth.
  ASSERT_EQ(commun::composantes(racine).size(), 3u) << racine;
  fs::create_directories(racine / "a" / "b" / "c");
  ecrire(racine / ".garder-sur-le-mac", "");
  ecrire(racine / "a" / ".garder-sur-le-mac", "");
  EXPECT_FALSE(stockage::garde_sur_le_mac(racine / "a" / "b" / "c"));  // a/b is the last level looked at
  EXPECT_FALSE(stockage::garde_sur_le_mac(racine / "a"));
  // Counting the root, a/b has five components, the smallest depth at which a mark counts; those
  // in racine (three) and a (four) were ignored above.
  ecrire(racine / "a" / "b" / ".garder-sur-le-mac", "");
  EXPECT_TRUE(stockage::garde_sur_le_mac(racine / "a" / "b" / "c"));
  EXPECT_TRUE(stockage::garde_sur_le_mac(racine / "a" / "b"));
  EXPECT_FALSE(stockage::garde_sur_le_mac("relatif/a/b/c/d"));
}

TEST_F(Stockage, EpinglerPoseEtRetireLAttribut) {
  const fs::path projet = racine / "Beat";
  fs::create_directories(projet);
  stockage::epingler(projet, true);
  // The name is spelled out here instead of using ATTRIBUT_EPINGLE, so changing that constant
  // makes the test fail.
  auto valeur = plateforme::lire_attribut(projet, "user.com.apple.fileprovider.pinned#PX");
  ASSERT_TRUE(valeur) << "attributs étendus indisponibles ici";
  EXPECT_EQ(*valeur, "1");
  stockage::epingler(projet, false);
  EXPECT_FALSE(plateforme::lire_attribut(projet, stockage::ATTRIBUT_EPINGLE));
  stockage::epingler(projet, false);                // absent: silent
  stockage::epingler(racine / "absent", true);      // missing: silent
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string. A C call would stop reading there and see the
  // path of Beat, which exists, and the check below would then find the attribute on it.
  stockage::epingler(fs::path((racine / "Beat").native() + "\0x"s), true);  // NUL: skipped
  EXPECT_FALSE(plateforme::lire_attribut(projet, stockage::ATTRIBUT_EPINGLE));
}

TEST_F(Stockage, EpinglerNeSuitPasLesLiens) {
  const fs::path cible = racine / "cible";
  fs::create_directories(cible);
  fs::create_directory_symlink(cible, racine / "lien");
  stockage::epingler(racine / "lien", true);
  EXPECT_FALSE(plateforme::lire_attribut(cible, stockage::ATTRIBUT_EPINGLE));
}

TEST_F(Stockage, NomEgalEtPresent) {
  fs::create_directories(racine / "Beat");
  fs::create_directory_symlink(racine / "Beat", racine / "lien");
  ecrire(racine / "fichier", "");
  const std::string d = (racine / "Beat").string();
  EXPECT_TRUE(miroir::nom_egal_et_present(d, "p1", "p1"));
  EXPECT_TRUE(miroir::nom_egal_et_present((racine / "lien").string(), "p1", "p1"));
  EXPECT_FALSE(miroir::nom_egal_et_present(d, "p1", "P1"));
  EXPECT_FALSE(miroir::nom_egal_et_present((racine / "absent").string(), "p1", "p1"));
  // Existing is not enough: the path must be a folder, directly or through a link.
  EXPECT_FALSE(miroir::nom_egal_et_present((racine / "fichier").string(), "p1", "p1"));
}

// The home folder's volume decides: a volume with no room (procfs) gives 0,
// the sandbox's what the file system says is there for a user, a home that
// is not there 0.
TEST_F(Stockage, PlaceLibreDuVolumeDeLaMaison) {
  Appli app;
  // HOME changes while app lives, so the volume has to be looked up anew at the next call.
  definir("HOME", "/proc");
  EXPECT_EQ(stockage::place_libre(app), 0u);
  definir("HOME", maison.string());
  const auto avant = fs::space(maison).available;
  const auto libre = stockage::place_libre(app);
  const auto apres = fs::space(maison).available;
  EXPECT_GT(libre, 0u);
  // Others write on this volume meanwhile: a margin, not a measure.
  constexpr std::uintmax_t marge = 256ull << 20;
  // The margin is added to libre, not subtracted from the other side: the values are unsigned, and
  // on a nearly full volume the subtraction would wrap to a huge number.
  EXPECT_GE(libre + marge, std::min(avant, apres));
  EXPECT_LE(libre, std::max(avant, apres) + marge);
  definir("HOME", (racine / "absente").string());
  EXPECT_EQ(stockage::place_libre(app), 0u);
}

// The question goes through the platform, which a test answers; without a
// home folder it is asked of "/".
TEST_F(Stockage, PlaceLibreDemandeeALaPlateforme) {
  auto n = std::make_unique<plateforme::essai::NuageEssai>();
  // Ownership moves into app below. This plain pointer serves to set the answer and read back the
  // questions, so it must not be used once app is gone.
  auto* nuage = n.get();
  Appli::Options o;
  o.nuage = std::move(n);
  Appli app(std::move(o));
  nuage->fixer_place_libre(15'000'000'010);
  definir("HOME", maison.string());
  EXPECT_EQ(stockage::place_libre(app), 15'000'000'010u);
  definir("HOME", std::nullopt);
  // Both variables are cleared, so that neither can supply a home folder.
  definir("USERPROFILE", std::nullopt);
  EXPECT_EQ(stockage::place_libre(app), 15'000'000'010u);
  // One question per call, in call order.
  EXPECT_EQ(nuage->places_demandees(), (std::vector<fs::path>{maison, "/"}));
}

}  // namespace
}  // namespace vrix
