#include "plateforme/fournisseur.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plateforme/essai/types_contenu_essai.hpp"

namespace vrix::plateforme {
namespace {

// One contract for the system's guess and its double (taught the WAV type):
// a known ending gives its type, and a name with nothing to guess from is
// plain data, never a folder or a link.
template <class T>
class ContratTypesContenu : public ::testing::Test {
 protected:
  std::unique_ptr<TypesContenu> types() {
    if constexpr (std::is_same_v<T, essai::TypesContenuEssai>) {
      auto t = std::make_unique<essai::TypesContenuEssai>();
      t->table = {{"wav", "audio/x-wav"}};
      return t;
    } else {
      return types_contenu_systeme();
    }
  }
};
struct Systeme {};
using LesDeux = ::testing::Types<Systeme, essai::TypesContenuEssai>;
TYPED_TEST_SUITE(ContratTypesContenu, LesDeux);

TYPED_TEST(ContratTypesContenu, ConnuOuDonnees) {
  const auto types = this->types();
  EXPECT_EQ(types->par_nom("kick.wav"), "audio/x-wav");
  for (const char* nom : {"Lisez-moi", "fin.", "", "dossier/", "lien"}) {
    EXPECT_EQ(types->par_nom(nom), TYPE_DONNEES) << nom;
  }
}

// The system's guess from the name alone, whatever the case of the
// extension; an uncertain guess, or one that is not data, is plain data.
TEST(TypesContenuSysteme, DevineParLeNom) {
  const auto types = types_contenu_systeme();
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"Kick.WAV", "audio/x-wav"},
      {"kick.wav", "audio/x-wav"},
      {"Voix.mp3", "audio/mpeg"},
      {"notes.txt", "text/plain"},
      {"Lisez-moi", "application/octet-stream"},
      {"Mix.als", "application/octet-stream"},
      {"fin.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(types->par_nom(nom), attendu) << nom;
}

TEST(ErreurFournisseur, CodesDuSysteme) {
  EXPECT_EQ(ErreurFournisseur::non_authentifie().code, -1000);
  EXPECT_EQ(ErreurFournisseur::serveur_injoignable().code, -1004);
  EXPECT_EQ(ErreurFournisseur::element_inconnu().code, -1005);
  EXPECT_EQ(ErreurFournisseur::ecriture_inconnue().code, 512);
  EXPECT_EQ(ErreurFournisseur::non_pris_en_charge().code, 3328);
  EXPECT_EQ(ErreurFournisseur::ecriture_inconnue().domaine, ErreurFournisseur::Domaine::Systeme);
  const auto dessous = ErreurFournisseur::de_dessous(28, "Timeout was reached");
  EXPECT_EQ(dessous.domaine, ErreurFournisseur::Domaine::Dessous);
  EXPECT_EQ(dessous.texte, "Timeout was reached");
}

}  // namespace
}  // namespace vrix::plateforme
