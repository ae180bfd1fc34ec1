/*
 * Drives the real watch thread with a simulated notification source and a clock moved by hand, and
 * records what reaches the replay. Each helper that posts or advances then waits until the thread
 * is back reading its channel, so the checks that follow see the finished effect of that step. The
 * cases cover duplicate watches, batch timing, pauses, path spelling, the journal line and the
 * ways a watch ends or fails to start.
 */
#include "dossiers/suivi_mac_veille.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "noyau/changements.hpp"
#include "plateforme/essai/changements_essai.hpp"
#include "service/suivi_mac.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/occurrences.hpp"

namespace vrix::suivi_mac {
namespace {

using namespace std::chrono_literals;
using Chemins = std::vector<fs::path>;

// Bounds the waits on the watch thread; it is unrelated to the simulated time that the tests
// advance.
constexpr auto LIMITE = 20s;
const std::string ORG = "org-1";
const fs::path RACINE = "/m/Musique";

// What went to the replay, and when on the clock.
struct Envoi {
  std::chrono::seconds quand;
  std::string org;
  fs::path racine;
  Chemins chemins;
};

class Veille : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    source = std::make_shared<plateforme::essai::ChangementsEssai>();
    poser_changements(*app, source);
    depart = horloge->instant();
    // Replaces the default replay, so no task is launched; it runs on the watch thread, hence the
    // mutex around envois.
    installer_rejeu(*app, [this](Appli&, const std::string& org, const fs::path& dossier, Chemins chemins) {
      std::lock_guard l(verrou);
      // Time is counted from depart, so a batch sent after five one-second steps is recorded as
      // 5s.
      envois.push_back(
          {std::chrono::duration_cast<std::chrono::seconds>(horloge->instant() - depart), org, dossier, chemins});
    });
  }

  // Watches RACINE and waits until its thread reads its channel.
  void veiller_racine() {
    veiller(*app, ORG, RACINE);
    ASSERT_TRUE(source->attendre_guettes(1, LIMITE));
    ASSERT_TRUE(source->attendre_repos(RACINE, LIMITE));
  }
  void poster(Chemins chemins) {
    source->poster(RACINE, std::move(chemins));
    ASSERT_TRUE(source->attendre_repos(RACINE, LIMITE));
  }
  // Second by second, each time-out taken before the next.
  void avancer(int secondes) {
    // One big jump could give the loop a single wake-up, and batches due at different seconds
    // would leave together.
    for (int i = 0; i < secondes; ++i) {
      horloge->avancer(1s);
      ASSERT_TRUE(source->attendre_repos(RACINE, LIMITE));
    }
  }
  // Returns a copy made under the lock, so tests can inspect it while the thread is still running.
  std::vector<Envoi> lus() {
    std::lock_guard l(verrou);
    return envois;
  }
  std::vector<std::chrono::seconds> instants() {
    std::vector<std::chrono::seconds> v;
    for (const auto& e : lus()) v.push_back(e.quand);
    return v;
  }

  std::shared_ptr<plateforme::essai::ChangementsEssai> source;
  plateforme::Horloge::instant_t depart;
  std::mutex verrou;
  std::vector<Envoi> envois;
};

// Only /m/Autre earns a second notifier: a trailing slash, a doubled slash or another organisation
// still names the folder already watched.
TEST_F(Veille, UnDossierVeilleUneFoisMemeEcritAutrementOuPourUneAutreOrganisation) {
  veiller_racine();
  veiller(*app, ORG, "/m/Musique/");
  veiller(*app, "org-2", RACINE);
  veiller(*app, ORG, "/m//Musique");
  veiller(*app, ORG, "/m/Autre");
  ASSERT_TRUE(source->attendre_guettes(2, LIMITE));
  ASSERT_TRUE(source->attendre_repos("/m/Autre", LIMITE));
  EXPECT_EQ(source->guettes(), (Chemins{RACINE, "/m/Autre"}));
  EXPECT_EQ(source->crees(), 2u);
  EXPECT_EQ(essai::occurrences(lire(donnees() / "journal.txt"), "suivi du Mac org-1 : « /m/Musique »"), 1u);
}

TEST_F(Veille, UnChangementPartCinqSecondesPleinesApres) {
  veiller_racine();
  poster({"/m/Musique/P/a.wav"});
  // After four steps exactly 4 s have passed, which is not more than REPOS; the fifth step makes
  // it 5.
  avancer(4);
  EXPECT_TRUE(lus().empty());
  avancer(1);
  ASSERT_EQ(lus().size(), 1u);
  const auto e = lus().front();
  EXPECT_EQ(e.quand, 5s);
  EXPECT_EQ(e.org, ORG);
  EXPECT_EQ(e.racine, RACINE);
  EXPECT_EQ(e.chemins, Chemins{"/m/Musique/P/a.wav"});
  // Sending emptied the batch, so more time alone brings no second one.
  avancer(10);
  EXPECT_EQ(lus().size(), 1u);
}

TEST_F(Veille, UnChangementParSecondeFaitUnLotToutesLesCinqSecondes) {
  veiller_racine();
  Chemins tous;
  for (int k = 0; k < 20; ++k) {
    tous.push_back(RACINE / ("f" + std::to_string(k) + ".wav"));
    // The path is posted twice to show that the batch keeps it once.
    poster({tous.back(), tous.back()});
    avancer(1);
  }
  // f0 opens the first batch at 0 s and f4 enters at 4 s, so the five leave at 5 s; f5 then opens
  // the next, which leaves at 10 s.
  EXPECT_EQ(instants(), (std::vector<std::chrono::seconds>{5s, 10s, 15s, 20s}));
  const auto e = lus();
  for (std::size_t i = 0; i < e.size(); ++i) {
    const Chemins attendus(tous.begin() + static_cast<long>(5 * i), tous.begin() + static_cast<long>(5 * i + 5));
    EXPECT_EQ(e[i].chemins, attendus) << i;
  }
}

TEST_F(Veille, LaPauseRetientToutJusquaDixSecondesApresSaFin) {
  veiller_racine();
  suspendre(*app, true);
  Chemins tous;
  for (int k = 0; k < 30; ++k) {
    // Numbering from 100 keeps three digits throughout, so the sorted order of the batch matches
    // the order of posting.
    tous.push_back(RACINE / ("s" + std::to_string(100 + k) + ".wav"));
    poster({tous.back()});
    avancer(1);
  }
  EXPECT_TRUE(lus().empty());
  suspendre(*app, false);
  // The pause is lifted at 30 s but its hold lasts ten seconds more: nothing has left at 39 s, and
  // all thirty paths leave together at 40 s.
  avancer(9);
  EXPECT_TRUE(lus().empty());
  avancer(1);
  ASSERT_EQ(lus().size(), 1u);
  EXPECT_EQ(lus().front().quand, 40s);
  EXPECT_EQ(lus().front().chemins, tous);
}

TEST_F(Veille, LesCheminsSontPrisSousLOrthographeDuDossierSuiviEtLeResteEcarte) {
  veiller_racine();
  // Only paths outside: the batch does not start.
  poster({"/m", "/m/Autre/x.wav", "/m/Musique/../Autre/y.wav", "/m/Musiques/z.wav"});
  avancer(1);
  // Posted at 1 s, this is the first event with paths inside the folder, so the batch is due at 6
  // s rather than 5 s.
  poster({"/M/musique/Été/a.wav", "/m/MUSIQUE/Ete/a.wav", "/m/Musique", "/m/Musique/b.wav", "/m/Autre/c.wav"});
  avancer(4);
  EXPECT_TRUE(lus().empty());
  avancer(1);
  ASSERT_EQ(lus().size(), 1u);
  EXPECT_EQ(lus().front().quand, 6s);
  // The root's case is rewritten to the followed spelling while the rest of the path is kept. The
  // accented name comes last because its first byte sorts after the ASCII letters.
  EXPECT_EQ(lus().front().chemins, (Chemins{"/m/Musique", "/m/Musique/Ete/a.wav", "/m/Musique/b.wav", "/m/Musique/Été/a.wav"}));
}

TEST_F(Veille, UnLotAvecUnSetLiveLeDitUneFoisDansLeJournal) {
  veiller_racine();
  poster({"/m/Musique/P/P.als", "/m/Musique/P/a.wav", "/m/Musique/P/b.wav"});
  avancer(5);
  // This second batch holds no session file, so the journal must still count a single line after
  // it has left.
  poster({"/m/Musique/P/c.wav"});
  avancer(5);
  ASSERT_EQ(lus().size(), 2u);
  const auto journal = lire(donnees() / "journal.txt");
  EXPECT_EQ(essai::occurrences(
                journal, "suivi du Mac : lot de 3 chemins avec une session, parti 5.0 s après son premier événement"),
            1u);
  EXPECT_EQ(essai::occurrences(journal, "avec une session"), 1u);
}

TEST_F(Veille, UneErreurEstIgnoreeUnCanalFermeFinitLeFilPourDeBon) {
  veiller_racine();
  source->poster_erreur(RACINE, "débordement");
  poster({"/m/Musique/a.wav"});
  avancer(5);
  ASSERT_EQ(lus().size(), 1u);

  // This path is still waiting in the batch when the channel closes, and it is dropped with the
  // thread.
  poster({"/m/Musique/b.wav"});
  source->fermer(RACINE);
  ASSERT_TRUE(source->attendre_liberation(RACINE, LIMITE));
  veiller(*app, ORG, RACINE);
  // The clock is moved directly because the fixture's avancer waits for a thread that reads the
  // channel, and none is left.
  horloge->avancer(10s);
  EXPECT_EQ(source->crees(), 1u);
  EXPECT_EQ(lus().size(), 1u);
}

TEST_F(Veille, UneVeilleQuiNePeutSeMettreEnPlaceNestPasRetentee) {
  // The list is checked as well as the notifier counts: a single entry shows at once that the
  // repeated call started nothing, without waiting for a late thread.
  auto une_fois = [&](const fs::path& dossier) {
    return app->etat_ou_nouveau<DossiersVeilles>().avec([&](DossiersVeilles& v) {
      return std::count(v.dossiers.begin(), v.dossiers.end(), dossier) == 1;
    });
  };
  // The notifier cannot be made.
  source->refuser_creation(true);
  veiller(*app, ORG, "/m/Un");
  ASSERT_TRUE(essai::attendre([&] { return source->demandes() == 1; }));
  source->refuser_creation(false);
  veiller(*app, ORG, "/m/Un");
  EXPECT_TRUE(une_fois("/m/Un"));

  // The folder cannot be watched: the notifier is released.
  source->refuser_guet(true);
  veiller(*app, ORG, "/m/Deux");
  ASSERT_TRUE(essai::attendre([&] { return source->liberes() == 1; }));
  source->refuser_guet(false);
  veiller(*app, ORG, "/m/Deux");
  EXPECT_TRUE(une_fois("/m/Deux"));

  EXPECT_EQ(source->demandes(), 2u);
  EXPECT_TRUE(source->guettes().empty());
  // The journal line is written only after the folder is successfully watched, so neither failure
  // leaves one.
  EXPECT_EQ(essai::occurrences(lire(donnees() / "journal.txt"), "suivi du Mac"), 0u);
}

}  // namespace
}  // namespace vrix::suivi_mac
