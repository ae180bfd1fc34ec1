/*
 * Checks `lire_corps` on empty, broken, mistyped and valid bodies, then the cut of a long title.
 */
#include "pont/corps.hpp"

#include <gtest/gtest.h>

namespace vrix::pont {
namespace {

// Mixed case on purpose: the identifier must come back exactly as sent.
const std::string PROJET = "0F8E2A4C-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(LireCorps, ProjetEtTitre) {
  struct Cas {
    std::string corps;
    bool requis;
    std::optional<std::string> erreur;
    std::optional<std::string> projet;
    std::string titre;
  };
  // Unreadable JSON wins over a missing project, so "{" gives the same error whether or not one is
  // required. `PROJET.substr(1)` has 35 characters instead of 36, so it is no UUID and counts as
  // absent.
  const std::vector<Cas> cas = {
      {"", false, std::nullopt, std::nullopt, ""},
      {"", true, "projet : l'identifiant du projet.", std::nullopt, ""},
      {"[1]", false, std::nullopt, std::nullopt, ""},
      {"{", false, "Corps illisible.", std::nullopt, ""},
      {"{", true, "Corps illisible.", std::nullopt, ""},
      {R"({"projet":")" + PROJET + R"(","titre":"Album"})", true, std::nullopt, PROJET, "Album"},
      {R"({"projet":")" + PROJET.substr(1) + R"(","titre":3})", false, std::nullopt, std::nullopt, ""},
      {R"({"projet":")" + PROJET.substr(1) + R"("})", true, "projet : l'identifiant du projet.", std::nullopt, ""},
      {R"({"projet":7})", true, "projet : l'identifiant du projet.", std::nullopt, ""},
  };
  for (const auto& c : cas) {
    const auto lu = lire_corps(c.corps, c.requis);
    if (c.erreur) {
      EXPECT_EQ(lu, Resultat<CorpsLu>(std::unexpected(*c.erreur))) << c.corps;
      continue;
    }
    ASSERT_TRUE(lu) << c.corps;
    EXPECT_EQ(lu->projet, c.projet) << c.corps;
    EXPECT_EQ(lu->titre, c.titre) << c.corps;
  }
}

TEST(LireCorps, TitreCoupeADeuxCentsCaracteres) {
  std::string titre;
  for (int i = 0; i < 250; ++i) titre += "é";
  const auto lu = lire_corps(R"({"titre":")" + titre + "\"}", false);
  ASSERT_TRUE(lu);
  // "é" takes two bytes in UTF-8, so 200 of the 250 characters are the first 400 bytes.
  EXPECT_EQ(lu->titre, titre.substr(0, 400));
}

}  // namespace
}  // namespace vrix::pont
