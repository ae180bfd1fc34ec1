// The studio task as launched: its control at 60 s when the settings file
// is there, its passes every 600 s while the file is active, nothing at all
// without the file.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "activites/studio_tache.hpp"
#include "app/taches_lancement.hpp"
#include "noyau/appli.hpp"
#include "tests/attendre.hpp"
#include "tests/double/double_service.hpp"
#include "tests/studio_essai.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives row 19 of the launch table on the manual clock. The counters read logs that only grow
// within a test, so each expectation is a running total since launch, not the effect of the last
// step.
class TacheStudio : public essai::StudioEssai {
 protected:
  void SetUp() override {
    StudioEssai::SetUp();
    declarer_tables_du_studio();
  }
  void TearDown() override {
    EXPECT_TRUE(essai::tenues(journal_appli()).empty());
    StudioEssai::TearDown();
  }
  // Returns only once the task sleeps on the clock; a step taken before that would not count
  // towards its first delay.
  void lancer() {
    const auto& rangees = main::taches_lancement();
    const auto r19 = std::find_if(rangees.begin(), rangees.end(), [](const main::Rangee& r) { return r.numero == 19; });
    ASSERT_NE(r19, rangees.end());
    EXPECT_EQ(r19->nom, "studio::boucle");
    EXPECT_EQ(r19->lieu, main::Lieu::Fond);
    ASSERT_TRUE(main::lancer_rangee(*app, *r19, main::lanceur_fond(*app)));
    ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  }
  // Moves the clock by `pas` once the task waits again, its round done.
  void avancer(std::chrono::seconds pas) {
    ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
    horloge->avancer(pas);
    // The clock jumps at once but the round it wakes runs in real time, so this polls until the
    // task sleeps again and the counters can be read.
    ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 1; }));
  }
  std::size_t controles() const { return requetes("/project_folders"); }
  std::size_t passes() const { return essai::occurrences(journal_appli(), "studio : passage complet fini"); }
  std::size_t requetes(std::string_view chemin) const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.ends_with(chemin)) ++n;
    return n;
  }
  std::size_t lignes_studio() const { return essai::occurrences(journal_appli(), "studio :"); }
};

TEST_F(TacheStudio, SansFichierRienPendantDesHeures) {
  lancer();
  d->vider_journal();
  // 120 steps of 60 s make 7200 s, well past the control and several pass times.
  for (int i = 0; i < 6 * 20; ++i) avancer(60s);
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(lignes_studio(), 0u);
}

TEST_F(TacheStudio, InactifAuDepartUnControlePuisLaPasseQuandIlSAllume) {
  configurer(false);
  lancer();
  avancer(59s);
  EXPECT_EQ(controles(), 0u);
  avancer(1s);
  EXPECT_EQ(controles(), 1u);
  EXPECT_EQ(essai::occurrences(journal_appli(), "studio : contrôle des dossiers, 0 projets rangés"), 1u);
  // Reaches 240 s, the first pass time, and the next step reaches 840 s: both find the file
  // inactive and log no complete pass.
  avancer(180s);
  avancer(600s);
  EXPECT_EQ(passes(), 0u);
  configurer(true);
  // Stops at 1439 s, one second short of the next slot: turning the file on does not bring the
  // pass forward.
  avancer(599s);
  EXPECT_EQ(passes(), 0u);
  avancer(1s);
  EXPECT_EQ(passes(), 1u) << journal_appli();
  avancer(600s);
  EXPECT_EQ(passes(), 2u);
  // Still the one from 60 s: activating the file later triggers no second control.
  EXPECT_EQ(controles(), 1u);
}

TEST_F(TacheStudio, FichierPoseDixMinutesApresPasDeControle) {
  lancer();
  avancer(60s);
  avancer(180s);
  // Now at 600 s, between the slots at 240 s and 840 s; the 240 s step below lands on the second.
  avancer(360s);
  configurer(true);
  EXPECT_EQ(passes(), 0u);
  avancer(240s);
  EXPECT_EQ(passes(), 1u) << journal_appli();
  EXPECT_EQ(controles(), 0u);
}

TEST_F(TacheStudio, ServiceInjoignableAuControleLesPassesTournentQuandMeme) {
  configurer(true);
  essai::double_service::Panne coupure;
  coupure.service = essai::double_service::Service::Rest;
  coupure.chemin = ".*/project_folders";
  coupure.couper_requete_apres = 0;
  // Only the first matching request is cut.
  coupure.fois = 1;
  d->ajouter_panne(coupure);
  lancer();
  avancer(60s);
  EXPECT_EQ(essai::occurrences(journal_appli(), "studio : contrôle des dossiers impossible (Le site n'a pas répondu : "),
            1u)
      << journal_appli();
  avancer(180s);
  EXPECT_EQ(passes(), 1u);
  avancer(600s);
  EXPECT_EQ(passes(), 2u);
  // Counts success and failure lines alike, so the failed control is not tried again by 840 s.
  EXPECT_EQ(essai::occurrences(journal_appli(), "contrôle des dossiers"), 1u);
}

}  // namespace
}  // namespace vrix
