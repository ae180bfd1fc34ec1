#include "plateforme/dossiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrix::plateforme {
namespace {

TEST(LieuFinder, UnSeulNomSousCloudStorage) {
  const fs::path maison = "/home/ana";
  struct Cas {
    std::string nom;
    std::string dossier;
  };
  const std::vector<Cas> cas = {
      {"Mon Studio", "VRIX-MonStudio"},
      {" Label\tNord\n ", "VRIX-LabelNord"},
      {"Studio\u00a0B\u2003", "VRIX-StudioB"},  // Unicode spaces too
      {"Été", "VRIX-Été"},
      {"../x", "VRIX-..:x"},
      {"a/b", "VRIX-a:b"},
      {"..", "VRIX-.."},
      {std::string("a\0b", 3), "VRIX-ab"},
      {"", "VRIX-"},
  };
  for (const auto& c : cas) {
    const auto lieu = lieu_finder(c.nom, maison);
    ASSERT_TRUE(lieu) << c.nom;
    EXPECT_EQ(*lieu, maison / "Library/CloudStorage" / c.dossier) << c.nom;
    EXPECT_EQ(lieu->parent_path(), maison / "Library/CloudStorage") << c.nom;
  }
  EXPECT_FALSE(lieu_finder("Mon Studio", std::nullopt));
}

}  // namespace
}  // namespace vrix::plateforme
