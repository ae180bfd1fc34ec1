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

// Canonical composition: accents written as combining marks become the
// precomposed letters, and what has no composed form stays as it is.
TEST(Texte, ComposeeRapprocheLesFormesDesAccents) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"Ide\xCC\x81" "es", "Id\xC3\xA9" "es"},
      {"E\xCC\x81te\xCC\x81", "\xC3\x89t\xC3\xA9"},
      {"q\xCC\x81", "q\xCC\x81"},               // no precomposed q with acute
      {"\xE2\x84\xAB", "\xC3\x85"},            // the angstrom sign is canonically Å
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},        // the fi ligature is only compatible
      {"", ""},
      {"ascii / : \x1f", "ascii / : \x1f"},
  };
  for (const auto& [t, attendu] : cas) EXPECT_EQ(composee(t), attendu) << t;
  EXPECT_EQ(minuscules(composee("CAFE\xCC\x81")), "caf\xC3\xA9");
}

}  // namespace
}  // namespace vrix::texte
