/*
 * Checks the cutting of owners' names against a table of cases, and the set of lost locks through
 * its noting and forgetting functions.
 */
#include "service/verrou.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vrix::verrou {
namespace {

TEST(NomDeLOrdinateur, LeNomSansCeluiDeSonProprietaire) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"MacBook Pro de l'équipe", "MacBook Pro"},
      {"iMac d\u2019atelier", "iMac"},
      {"Studio d'enregistrement", "Studio"},
      {"Atelier\u2019s MacBook", "MacBook"},
      {"Atelier's Mac mini", "Mac mini"},
      {"Studio", "Studio"},
      {"  Studio B  ", "Studio B"},
      // " de " comes before "'s ": the owner's part after it goes.
      {"Léa's Mac de Paul", "Léa's Mac"},
      {"   ", "Mac"},
      {"", "Mac"},
      // No blank after the marker: not a cut.
      {"Delphine's", "Delphine's"},
      {"Studio de", "Studio de"},
  };
  // The name is printed on failure, since the cases share this one line.
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(sans_proprietaire(nom), attendu) << nom;
}

TEST(VerrousPerdus, NoterPuisOublier) {
  noter_perdu("p1", true);
  // Noted twice, forgotten once below: a set holds no count.
  noter_perdu("p1", true);
  EXPECT_TRUE(est_perdu("p1"));
  EXPECT_FALSE(est_perdu("p2"));
  noter_perdu("p1", false);
  // Forgetting a project that was not noted changes nothing.
  noter_perdu("p2", false);
  EXPECT_FALSE(est_perdu("p1"));
  // The set is global to the program, so this also needs other tests to leave it empty.
  EXPECT_TRUE(VERROUS_PERDUS.copie().empty());
}

}  // namespace
}  // namespace vrix::verrou
