#include "miroir/liberes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vrix::stockage {
namespace {

// Which projects stay freed, line by line of the storage journal.
TEST(LiberesDuTexte, LeDernierDepartCompteSaufRedemande) {
  const std::set<fs::path> en_quarantaine = {"/q/1-a", "/q/3-c", "/q/5-e"};
  const std::string texte = std::string(R"({"de":"/b/A","fichiers":[],"projet":"a","quand":1,"vers":"/q/1-a"})") + "\n" +
                            // Moved, then deleted a day later.
                            R"({"de":"/b/B","fichiers":[],"projet":"b","quand":1,"vers":"/q/1-b"})" + "\n" +
                            R"({"efface":"/q/1-b","octets":3,"quand":90000})" + "\n" +
                            // Freed, then asked for again.
                            R"({"de":"/b/C","fichiers":[],"projet":"c","quand":1,"vers":"/q/3-c"})" + "\n" +
                            R"({"projet":"c","quand":2,"redemande":"garder"})" + "\n" +
                            // Never moved, or sent back: nothing in quarantine nor deleted.
                            R"({"de":"/b/D","fichiers":[],"projet":"d","quand":1,"vers":"/q/1-d"})" + "\n" +
                            // Asked for again, came back, freed once more.
                            R"({"projet":"e","quand":1,"redemande":"garder"})" + "\n" +
                            R"({"de":"/b/E","fichiers":[],"projet":"e","quand":5,"vers":"/q/5-e"})" + "\n" +
                            // Freed, then a later attempt whose move failed.
                            R"({"de":"/b/F","fichiers":[],"projet":"f","quand":1,"vers":"/q/5-e"})" + "\n" +
                            R"({"de":"/b/F","fichiers":[],"projet":"f","quand":7,"vers":"/q/7-f"})" + "\n" +
                            "pas du json\n" + R"({"projet":7,"vers":"/q/1-a"})" + "\n" + R"({"de":"/b/G","projet":"g"})" +
                            "\n" + R"({"de":"/b/H","fichiers":[],"projet":"h","quand":1,"vers":"/q/1-a")";
  const auto liberes =
      liberes_du_texte(texte, [&en_quarantaine](const fs::path& p) { return en_quarantaine.contains(p); });
  EXPECT_EQ(liberes, (std::map<std::string, fs::path>{{"a", "/b/A"}, {"b", "/b/B"}, {"e", "/b/E"}}));
  EXPECT_TRUE(liberes_du_texte("", [](const fs::path&) { return true; }).empty());
}

}  // namespace
}  // namespace vrix::stockage
