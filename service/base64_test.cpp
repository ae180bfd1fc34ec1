#include "service/base64.hpp"

#include <gtest/gtest.h>

namespace vrix::base64 {
namespace {

TEST(Base64, ChaqueAppelantNAccepteQueSaForme) {
  struct Cas {
    std::string_view texte;
    Alphabet alphabet;
    Remplissage remplissage;
    std::optional<std::string> attendu;
  };
  using enum Alphabet;
  using enum Remplissage;
  const std::vector<Cas> cas = {
      {"", Url, Sans, ""},
      {"", Standard, Canonique, ""},
      {"YQ", Url, Sans, "a"},
      {"YWI", Url, Sans, "ab"},
      {"YWJj", Url, Sans, "abc"},
      {"YQ==", Url, Sans, std::nullopt},       // padding where none is taken
      {"YQ==", Standard, Canonique, "a"},
      {"YWI=", Standard, Canonique, "ab"},
      {"YQ", Standard, Canonique, std::nullopt},  // padding missing
      {"YQ=", Standard, Canonique, std::nullopt},
      {"YQ===", Standard, Canonique, std::nullopt},
      {"YWJj====", Standard, Canonique, std::nullopt},
      {"YWI==", Standard, Canonique, std::nullopt},
      {"YW=I", Standard, Canonique, std::nullopt},
      {"====", Standard, Canonique, std::nullopt},
      {"Y", Url, Sans, std::nullopt},          // a length no bytes give
      {"YR", Url, Sans, std::nullopt},         // leftover bits not zero
      {"YWJ", Url, Sans, std::nullopt},
      {"YR==", Standard, Canonique, std::nullopt},
      {"-_8", Url, Sans, "\xfb\xff"},
      {"-_8", Standard, Sans, std::nullopt},   // the other alphabet
      {"+/8", Standard, Sans, "\xfb\xff"},
      {"+/8", Url, Sans, std::nullopt},
      {"+/8=", Standard, Canonique, "\xfb\xff"},
      {"YW Jj", Url, Sans, std::nullopt},
      {"YWJj\n", Url, Sans, std::nullopt},
      {std::string_view("YW\0j", 4), Url, Sans, std::nullopt},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(decoder(c.texte, c.alphabet, c.remplissage), c.attendu)
        << c.texte << " " << static_cast<int>(c.alphabet) << static_cast<int>(c.remplissage);
  }
}

}  // namespace
}  // namespace vrix::base64
