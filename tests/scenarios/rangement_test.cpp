// The arrangement reached from the mirror against the double: a download pass
// that links new folders, and the daily check, propose moving the folders the
// site files elsewhere; with nothing installed both do as before.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include "dossiers/rangement_accord.hpp"
#include "miroir/canari.hpp"
#include "miroir/descente.hpp"
#include "miroir/etat.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;

const std::string ORG = "0b0b0000-0000-4000-8000-00000000000a";
const std::string P = "7a000000-0000-4000-8000-000000000001";
const std::string LIGNE = "rangement : proposé à Alvio, 1 déplacement(s) : • Albums/Beat → En cours/Albums/Beat\n";

class RangementDuMiroir : public essai::SessionDouble {
 protected:
  void completer(Appli::Options& o) override {
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    n->fixer_place_libre(1'000'000'000'000'000);
    o.nuage = std::move(n);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
    suivi = maison / "VRIX";
    fs::create_directories(suivi);
    // "Beat" is filed under "Albums" on the site; not released, its place
    // here is "En cours/Albums".
    essai::projet_du_site(*d, ORG, P, "Beat", "Albums");
    essai::fichier_du_site(*d, P, "f00", "a.wav", "aaa");
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  Resultat<descente::BilanPasse> passer() {
    auto f = asio::co_spawn(app->executeur(), descente::passe(*app, ORG, suivi, std::nullopt), asio::use_future);
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (f.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("passe sans fin");
      if (horloge->en_attente() > 0) horloge->avancer(1s);
    }
    return f.get();
  }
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

  fs::path suivi;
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
