#include <gtest/gtest.h>

#include "miroir/descente.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::descente {
namespace {

constexpr std::string_view DATE = "2026-12-17 04h30";

// A side copy's name gives back its file for that date text only.
TEST(CopieDeCote, RetrouveLOriginal) {
  struct Cas {
    fs::path copie;
    std::optional<fs::path> original;
  };
  const Cas cas[] = {
      {"/m/Beat/kick (VRIX 2026-12-17 04h30).wav", "/m/Beat/kick.wav"},
      {"/m/Beat/Backup/Beat [2026-12-17 04h30].als", "/m/Beat/Beat.als"},
      {"/m/Beat/notes (VRIX 2026-12-17 04h30)", "/m/Beat/notes"},
      {"/m/Beat/kick (VRIX 2026-12-17 04h31).wav", std::nullopt},
      {"/m/Beat/kick.wav", std::nullopt},
      // A session file's copy goes to Backup, never beside it.
      {"/m/Beat/Beat (VRIX 2026-12-17 04h30).als", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(original_de_copie(c.copie, DATE), c.original) << c.copie;
}

class DerniereCopie : public essai::BacASable {};

// The copy with the greatest date, whatever date texts are there; names
// that only look alike and folders are left out.
TEST_F(DerniereCopie, LaPlusRecente) {
  const fs::path kick = racine / "Beat" / "kick.wav";
  EXPECT_EQ(derniere_copie(kick), std::nullopt);
  ecrire(racine / "Beat" / "kick (VRIX 2026-12-17 04h30).wav", "a");
  ecrire(racine / "Beat" / "kick (VRIX 2026-12-18 09h00).wav", "b");
  ecrire(racine / "Beat" / "kick2 (VRIX 2027-01-01 00h00).wav", "c");
  ecrire(racine / "Beat" / "kick (VRIX 2027-01-01 00h00).aif", "d");
  fs::create_directories(racine / "Beat" / "kick (VRIX 2028-01-01 00h00).wav");
  EXPECT_EQ(derniere_copie(kick), racine / "Beat" / "kick (VRIX 2026-12-18 09h00).wav");
  const fs::path set = racine / "Beat" / "Beat.als";
  ecrire(racine / "Beat" / "Backup" / "Beat [2026-12-17 04h30].als", "s");
  EXPECT_EQ(derniere_copie(set), racine / "Beat" / "Backup" / "Beat [2026-12-17 04h30].als");
}

}  // namespace
}  // namespace vrix::descente
