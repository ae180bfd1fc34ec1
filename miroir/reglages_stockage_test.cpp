/*
 * Checks the storage settings at two levels: whole files read through the application, then the
 * decoding, limiting and formatting functions called directly. The first part separates values
 * that are clamped from content that sends every field back to its default.
 */
#include "miroir/reglages_stockage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/appli_essai.hpp"

namespace vrix::stockage {
namespace {

class ReglagesStockage : public essai::AppliEssai {
 protected:
  fs::path fichier() const { return donnees() / "stockage.json"; }
};

// The raw text of the file and the record expected once the limits are applied.
struct CasLecture {
  std::string contenu;
  Reglages attendu;
};

TEST_F(ReglagesStockage, LectureBornesEtDefauts) {
  const Reglages defauts{};
  // No file has been written yet, which must give the defaults too.
  EXPECT_EQ(lire_reglages(*app), defauts);
  const std::vector<CasLecture> cas = {
      {R"({"delai_jours":0,"derniers":80,"limite_go":500000})", {true, 1, 100000, 50}},
      {R"({"actif":false,"delai_jours":366,"limite_go":100000,"derniers":50})", {false, 365, 100000, 50}},
      {R"({"delai_jours":7,"autre":"x"})", {true, 7, 0, 5}},
      {R"([false,10])", {false, 10, 0, 5}},
      {R"({"delai_jours":4294967295})", {true, 365, 0, 5}},
      // Each of these spoils the whole file: all four defaults.
      {R"({"actif":false,"delai_jours":-3})", defauts},
      {R"({"actif":false,"delai_jours":1.5})", defauts},
      {R"({"actif":false,"delai_jours":4294967296})", defauts},
      {R"({"actif":"non"})", defauts},
      {R"({"actif":false,"derniers":null})", defauts},
      {R"({"actif":false,"actif":false})", defauts},
      {R"({"actif":false,"x":1,"x":2})", defauts},
      {R"([false,1,2,3,4])", defauts},
      {"actif: false", defauts},
      {R"({"actif":false)", defauts},
      {"", defauts},
  };
  for (const auto& c : cas) {
    // Each case overwrites the same file, so a case that wrongly kept an earlier result would
    // show; the text is printed on failure.
    ecrire(fichier(), c.contenu);
    EXPECT_EQ(lire_reglages(*app), c.attendu) << c.contenu;
  }
}

TEST(ReglagesStockageForme, DebugJsonEtEcriture) {
  EXPECT_EQ(forme_debug({}), "Reglages { actif: true, delai_jours: 30, limite_go: 0, derniers: 5 }");
  EXPECT_EQ(forme_debug({false, 1, 100000, 50}),
            "Reglages { actif: false, delai_jours: 1, limite_go: 100000, derniers: 50 }");
  EXPECT_EQ(en_json({false, 2, 3, 4}).dump(), R"({"actif":false,"delai_jours":2,"limite_go":3,"derniers":4})");
  // Each number lies one step outside its range and must land on the nearest bound.
  EXPECT_EQ(borner({true, 0, 100001, 51}), (Reglages{true, 1, 100000, 50}));
  // Errors name the record.
  for (const char* faux : {R"("x")", "3", "null", R"([1])", R"({"limite_go":-1})", "[true,1,2,3,4]"}) {
    // These inputs are all valid JSON, so the refusal comes from the decoder and not from the
    // parser. "[1]" fails because the first position must be a boolean.
    auto r = decoder_reglages(nlohmann::json::parse(faux));
    ASSERT_FALSE(r) << faux;
    EXPECT_TRUE(r.error().starts_with("struct Reglages attendu")) << r.error();
  }
}

}  // namespace
}  // namespace vrix::stockage
