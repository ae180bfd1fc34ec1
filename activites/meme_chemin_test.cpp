/*
 * Checks that folder paths are compared by their text alone: repeated or trailing slashes and "."
 * components do not count, while differences of case, accent form or ".." make two folders.
 */
#include "activites/meme_chemin.hpp"

#include <gtest/gtest.h>

namespace vrix::activite {
namespace {

TEST(MemeChemin, OctetsPuisComposantes) {
  struct C {
    const char* a;
    const char* b;
    bool attendu;
  };
  const std::vector<C> cas = {
      {"/m/Sons", "/m/Sons", true},
      {"/m/Sons/", "/m/Sons", true},
      {"/m//Sons", "/m/Sons", true},
      {"/m/./Sons/.", "/m/Sons", true},
      {"./Sons", "Sons", true},
      {"", "", true},
      {"/", "//", true},
      // Nothing made canonical: case, accents, "..", links and relative paths count.
      {"/m/sons", "/m/Sons", false},
      {"/m/Été", "/m/E\u0301te\u0301", false},
      {"/m/x/../Sons", "/m/Sons", false},
      {"m/Sons", "/m/Sons", false},
      {"/m/Sons 2", "/m/Sons", false},
      {"/m/Sons/a", "/m/Sons", false},
      {"/", "", false},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(meme_chemin(c.a, c.b), c.attendu) << c.a << " | " << c.b;
    // Asked in both directions, because the answer must not depend on which path comes first.
    EXPECT_EQ(meme_chemin(c.b, c.a), c.attendu) << c.b << " | " << c.a;
  }
}

}  // namespace
}  // namespace vrix::activite
