// The arrangement reached from the mirror against the double: a download pass
// that links new folders, and the daily check, propose moving the folders the
// site files elsewhere; with nothing installed both do as before.
#include <gtest/gtest.h>

#include "dossiers/rangement_accord.hpp"
#include "miroir/canari.hpp"
#include "miroir/descente.hpp"
#include "miroir/etat.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/passe_descente_essai.hpp"
#include "tests/site_descente.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;

const std::string ORG = "0b0b0000-0000-4000-8000-00000000000a";
const std::string P = "7a000000-0000-4000-8000-000000000001";
const std::string LIGNE = "rangement : proposé à Alvio, 1 déplacement(s) : • Albums/Beat → En cours/Albums/Beat\n";

class RangementDuMiroir : public essai::PasseDescenteEssai {
 protected:
  void SetUp() override {
    PasseDescenteEssai::SetUp();
    // "Beat" is filed under "Albums" on the site; not released, its place
    // here is "En cours/Albums".
    essai::projet_du_site(*d, ORG, P, "Beat", "Albums");
    essai::fichier_du_site(*d, P, "f00", "a.wav", "aaa");
  }
  Resultat<descente::BilanPasse> passer() { return PasseDescenteEssai::passer(ORG); }
  bool dialogue_montre() {
    return essai::attendre([&] {
      const auto ouvert = bureau->dialogue_ouvert();
      return ouvert && ouvert->message;
    });
  }
  void suivre() {
    miroir::Etat e;
    e.org = ORG;
    e.racine = suivi.string();
    e.actif = true;
    miroir::ecrire_etat(*app, e);
  }
};

TEST_F(RangementDuMiroir, LaDescenteQuiRelieDeNouveauxDossiersPropose) {
  rangement::installer_dans_le_miroir(*app);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(suivi / "Albums/Beat/a.wav"));
  ASSERT_TRUE(dialogue_montre());
  EXPECT_EQ(essai::compter(journal_appli(), LIGNE), 1u);
  bureau->repondre_message(true);
  ASSERT_TRUE(essai::attendre([&] { return fs::exists(suivi / "En cours/Albums/Beat/a.wav"); }));

  // Nothing newly linked: the proposal step is not reached (it would have
  // removed this list, its plan being empty now).
  ASSERT_TRUE(essai::attendre([&] { return essai::compter(journal_appli(), "rangement (accepté) : « ") == 1; }));
  ecrire(donnees() / rangement::NOM_PROPOSEE, "• Ailleurs → Autre part");
  ASSERT_TRUE(passer());
  EXPECT_TRUE(fs::exists(donnees() / rangement::NOM_PROPOSEE));
  EXPECT_FALSE(bureau->dialogue_ouvert());
}

TEST_F(RangementDuMiroir, SansRienDInstalleLaDescenteNeProposeRien) {
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(suivi / "Albums/Beat/a.wav"));
  EXPECT_EQ(journal_appli().find("rangement"), std::string::npos);
  EXPECT_FALSE(bureau->dialogue_ouvert());
}

TEST_F(RangementDuMiroir, LeControleDuJourCompteEtPropose) {
  suivre();
  ASSERT_TRUE(passer());
  // Nothing installed: no count, no proposal.
  attendre(canari::tache(*app));
  auto b = canari::lire_bilan(*app);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ecarts_de_place, 0u);
  EXPECT_EQ(journal_appli().find("rangement"), std::string::npos);

  rangement::installer_dans_le_miroir(*app);
  fs::remove(*canari::chemin_bilan(*app));
  attendre(canari::tache(*app));
  b = canari::lire_bilan(*app);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ecarts_de_place, 1u);
  EXPECT_NE(lire(*canari::chemin_bilan(*app)).find("\"ecarts_de_place\": 1"), std::string::npos);
  ASSERT_TRUE(dialogue_montre());
  EXPECT_EQ(essai::compter(journal_appli(), LIGNE), 1u);
  bureau->repondre_message(false);
  ASSERT_TRUE(essai::attendre(
      [&] { return essai::compter(journal_appli(), "rangement : proposition laissée (Pas maintenant)") == 1; }));
  EXPECT_TRUE(fs::exists(suivi / "Albums/Beat/a.wav"));
}

}  // namespace
}  // namespace vrix
