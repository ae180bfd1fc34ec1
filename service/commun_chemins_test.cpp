/*
 * Checks, on literal paths, whether a folder contains a path and which name ends a path. Each
 * containment case goes through both the path and the text entry points, which must agree, whether
 * the texts are compared directly or cut into components first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/commun.hpp"

namespace vrix::commun {
namespace {

TEST(CommencePar, ComposanteParComposante) {
  struct C {
    const char* chemin;
    const char* dossier;
    bool attendu;
  };
  // "/m/Beat 2/a.wav" does begin with the text "/m/Beat", but the next character is a space and
  // not "/", so it is outside. ".." counts as an ordinary component and is not resolved, which
  // leaves "/m/Beat/../a.wav" inside.
  const std::vector<C> cas = {
      {"/m/Beat", "/m/Beat", true},
      {"/m/Beat/a.wav", "/m/Beat", true},
      {"/m//Beat/./a.wav", "/m/Beat/", true},
      {"/m/Beat 2/a.wav", "/m/Beat", false},
      {"/m/Beat2", "/m/Beat", false},
      {"/m/beat/a.wav", "/m/Beat", false},
      {"/m", "/m/Beat", false},
      {"m/Beat/a", "/m/Beat", false},
      {"Beat/a", "Beat", true},
      {"/m/Beat", "", false},  // an empty folder holds nothing
      {"/m/Beat", "/", true},
      {"/", "/", true},
      {"m/Beat", "/", false},
      {"/m/Beat/", "/m/Beat", true},
      {"/m/Beat/../a.wav", "/m/Beat", true},
      {"./Beat/a", "Beat", true},
      {"/m/Beat/a.wav", "/m/./Beat", true},
      {"/m/Beat/a.wav", "/m/Beat/a.wav/", true},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(commence_par(c.chemin, c.dossier), c.attendu) << c.chemin << " | " << c.dossier;
    EXPECT_EQ(commence_par_texte(c.chemin, c.dossier), c.attendu) << c.chemin << " | " << c.dossier;
  }
}

// Clean paths take a shorter way; both ways give the same name.
TEST(NomFinal, CheminsNetsOuNon) {
  // A final "." or slash is skipped to reach the name before it, but a final ".." gives none:
  // "a/.." does not fall back to "a". Three dots are a plain name.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cas = {
      {"", std::nullopt},       {"/", std::nullopt},        {".", std::nullopt},      {"./", std::nullopt},
      {"..", std::nullopt},     {"a/..", std::nullopt},     {"/./", std::nullopt},    {"/m/b.wav", "b.wav"},
      {"/m/b/", "b"},           {"/m/b/.", "b"},            {"m//b", "b"},            {"./a", "a"},
      {"a", "a"},               {"/m/.cache", ".cache"},    {"/m/...", "..."},
  };
  for (const auto& [chemin, attendu] : cas) EXPECT_EQ(nom_final(chemin), attendu) << chemin;
}

}  // namespace
}  // namespace vrix::commun
