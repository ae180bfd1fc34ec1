#include "import/veille.hpp"

#include <gtest/gtest.h>

namespace vrix::veille {
namespace {

TEST(LireSurDisque, LesVeillesEtLesVus) {
  auto d = lire_sur_disque(R"(
  {"veilles": [{"id": "1", "dossier": "/a", "projet": "p", "projet_titre": "T", "pour_import": true, "x": 0},
               {"id": "2", "dossier": "   ", "projet": "q", "projet_titre": "U"}],
   "vus": ["/a/s.wav"], "autre": null}  )");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->veilles, (std::vector<Veille>{{"1", "/a", "p", "T", true}, {"2", "   ", "q", "U", false}}));
  EXPECT_EQ(d->vus, std::vector<std::string>{"/a/s.wav"});
}

TEST(LireSurDisque, UneErreurRefuseToutLeFichier) {
  for (const char* refuse : {
           R"({"veilles": []})",
           R"({"vus": []})",
           R"({"veilles": [], "vus": [1]})",
           R"({"veilles": [3], "vus": []})",
           R"({"veilles": [{"id": "1", "dossier": "/a", "projet": "p"}], "vus": []})",
           R"({"veilles": [{"id": "1", "dossier": 2, "projet": "p", "projet_titre": "T"}], "vus": []})",
           R"({"veilles": [{"id": "1", "dossier": "/a", "projet": "p", "projet_titre": "T", "pour_import": null}], "vus": []})",
           R"({"veilles": [{"id": "1", "id": "2", "dossier": "/a", "projet": "p", "projet_titre": "T"}], "vus": []})",
           R"({"veilles": [], "vus": [], "vus": []})",
           R"({"veilles": [], "vus": []} x)",
           R"([])",
       }) {
    EXPECT_FALSE(lire_sur_disque(refuse)) << refuse;
  }
}

}  // namespace
}  // namespace vrix::veille
