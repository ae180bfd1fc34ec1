/*
 * Checks that the strict reader builds the same document as the library's parser for accepted
 * texts, and gives none for malformed ones or a repeated key.
 */
#include "service/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrix::commun {
namespace {

TEST(JsonStrict, LeMemeDocumentQueLeLecteurDeLaBibliotheque) {
  for (const char* texte : {
           R"({"a":[1,-2,3.5,1e3,18446744073709551615,true,false,null,"é\u00e9\ud83c\udfb5"],"b":{"c":[[],{}],"d":[{"e":[{"f":1}]},[2,[3]]]}})",
           R"([[[[1]]],{"x":{"y":{"z":[]}}},"fin"])", R"("seul")", "0", " \n[ ]\t"}) {
    auto lu = lire_json_strict(texte);
    ASSERT_TRUE(lu) << texte;
    EXPECT_EQ(*lu, nlohmann::json::parse(texte)) << texte;
  }
  // The last text is one the library accepts; the second "a" alone gets it refused.
  for (const char* texte : {"[1,]", "{\"a\":}", "[1] 2", "\"\xff\"", "{\"a\":1,\"b\":2,\"a\":3}"}) {
    EXPECT_FALSE(lire_json_strict(texte)) << texte;
  }
}

// Many members in one object: what the registry file holds.
TEST(JsonStrict, UnGrandObjet) {
  std::string texte = "{";
  // The object is left open so that it can be ended twice: by a brace, or by a second "7" after
  // 200,000 members.
  for (int i = 0; i < 200000; ++i) texte += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  auto lu = lire_json_strict(texte + "}");
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->size(), 200000u);
  EXPECT_EQ((*lu)["199999"][0], 199999);
  EXPECT_FALSE(lire_json_strict(texte + ",\"7\":0}"));
}

}  // namespace
}  // namespace vrix::commun
