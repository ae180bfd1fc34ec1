#include <gtest/gtest.h>

#include "service/commun.hpp"

namespace vrix::commun {
namespace {

TEST(CommencePar, ComposanteParComposante) {
  struct C {
    const char* chemin;
    const char* dossier;
    bool attendu;
  };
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
  };
  for (const auto& c : cas) EXPECT_EQ(commence_par(c.chemin, c.dossier), c.attendu) << c.chemin << " | " << c.dossier;
}

}  // namespace
}  // namespace vrix::commun
