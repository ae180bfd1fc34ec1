/*
 * Writes a table of machine-info texts one at a time into a temporary folder and compares the name
 * an Ordinateur reads from each with the expected one. Where no usable pretty name is left, the
 * expected value is the host name, which the test asks of the system itself.
 */
#include "plateforme/ordinateur.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;

std::string nom_d_hote() {
  // The last byte is kept out of the call and stays zero, because gethostname may leave a
  // truncated name without a terminator.
  char nom[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(nom, sizeof nom - 1), 0);
  return nom;
}

TEST(OrdinateurLinux, LeNomJoliDeMachineInfoSinonLeNomDHote) {
  char modele[] = "/tmp/vrix-ordinateur-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  const fs::path dossier(modele);
  const fs::path infos = dossier / "machine-info";
  const std::string hote = nom_d_hote();
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"PRETTY_HOSTNAME=\"MacBook Pro de l'équipe\"\nICON_NAME=computer-laptop\n", "MacBook Pro de l'équipe"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME='Atelier\u2019s Mac mini'\n", "Atelier\u2019s Mac mini"},
      {"PRETTY_HOSTNAME=\"Le \\\"grand\\\" studio\"\n", "Le \"grand\" studio"},
      {"PRETTY_HOSTNAME=Studio\\ B\n", "Studio B"},
      // Only the whole key counts; an empty value leaves the host name.
      {"XPRETTY_HOSTNAME=Faux\n", hote},
      {"PRETTY_HOSTNAME=\"\"\n", hote},
      {"", hote},
  };
  for (const auto& [texte, attendu] : cas) {
    // The unnamed stream dies at the end of this statement, so the text is flushed and closed
    // before nom() opens the file.
    std::ofstream(infos, std::ios::trunc) << texte;
    EXPECT_EQ(ordinateur_systeme(infos)->nom(), attendu) << texte;
  }
  EXPECT_EQ(ordinateur_systeme(dossier / "absent")->nom(), hote);
  fs::remove_all(dossier);
}

}  // namespace
}  // namespace vrix::plateforme
