#include "logiciels/ouvrir.hpp"

#include <gtest/gtest.h>

#include "tests/appli_essai.hpp"

namespace vrix {
namespace {

class EchecFinder : public essai::AppliEssai {};

TEST_F(EchecFinder, LaRaisonAuJournalUnePhrasePourLUtilisateur) {
  EXPECT_EQ(ouvrir::echec_finder(*app, "aucune application pour inode/directory"), "Le Finder n'a pas pu l'ouvrir.");
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find(" Finder : aucune application pour inode/directory\n"), std::string::npos) << journal;
}

}  // namespace
}  // namespace vrix
