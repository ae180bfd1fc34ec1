#include "base/texte.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace vrix::texte {
namespace {

TEST(Texte, DebutCompteLesCaracteresPasLesOctets) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cas = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"éàü", 2, "éà"},
      {"a😀b", 2, "a😀"},
      {"éé", 1, "é"},
  };
  for (const auto& [t, n, attendu] : cas) EXPECT_EQ(debut(t, n), attendu) << t << " " << n;
}

}  // namespace
}  // namespace vrix::texte
