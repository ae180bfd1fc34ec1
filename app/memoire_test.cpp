/*
 * Checks the memory ceiling twice over: the bare comparison on its own, then the whole shutdown in
 * a child process, because the watcher ends the process it runs in. The child's exit status tells
 * how it ended, and the journal and registry files it leaves in the sandbox tell what it did
 * first. A helper thread moves the child's manual clock, which the watcher's waits depend on.
 */
#include "app/memoire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/lancement_session_essai.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "plateforme/essai/permissions_essai.hpp"
#include "service/registre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;

// The comparison is strict: a footprint equal to the ceiling passes and one byte more stops. A
// missing measure does not stop the process even with a ceiling of 0, and the largest 64-bit value
// is handled without overflow.
TEST(PlafondMemoire, SeulUnOctetDeTropArrete) {
  struct Cas {
    std::optional<std::uint64_t> empreinte;
    std::uint64_t plafond;
    bool arret;
  };
  const Cas cas[] = {
      {PLAFOND_MEMOIRE, PLAFOND_MEMOIRE, false},
      {PLAFOND_MEMOIRE + 1, PLAFOND_MEMOIRE, true},
      {PLAFOND_MEMOIRE - 1, PLAFOND_MEMOIRE, false},
      {0, 0, false},
      {std::nullopt, 0, false},
      {UINT64_MAX, PLAFOND_MEMOIRE, true},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(au_dela_du_plafond(c.empreinte, c.plafond), c.arret) << c.empreinte.value_or(0) << " / " << c.plafond;
  }
}

class SurveillanceMemoire : public essai::BacASable {
 protected:
  // In a child: an application on a clock that moves by itself, but never
  // past 2.5 s, a registry change queued, then the watcher with a ceiling
  // every process passes. `bloquer` holds the registry's lock on another
  // thread first. A child that needs more of its clock never ends (-1).
  int surveiller(bool bloquer) {
    return essai::dans_un_enfant(
        [this, bloquer] {
          // The raw pointer is taken before the clock moves into the options: the thread below
          // needs it to advance the time.
          auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
          auto* horloge = h.get();
          Appli::Options o;
          o.horloge = std::move(h);
          o.reglages = Reglages::de_construction();
          o.eveil = std::make_unique<plateforme::essai::EveilCompteur>();
          o.ouvreur = std::make_unique<plateforme::essai::OuvreurEssai>();
          o.nuage = std::make_unique<plateforme::essai::NuageEssai>();
          o.lancement_session = std::make_unique<plateforme::essai::LancementSessionEssai>();
          o.permissions = std::make_unique<plateforme::essai::PermissionsEssai>();
          auto* app = new Appli(std::move(o));  // lives until the process ends
          (void)registre::lire(*app);
          registre::relier(*app, racine / "Album", "projet-1");
          if (bloquer) {
            // The promise is fulfilled inside the registry change, so once wait() returns the lock
            // is surely held. The holder then sleeps without end and lets go only when the process
            // dies.
            auto tenu = std::make_shared<std::promise<void>>();
            std::thread([app, tenu] {
              registre::modifier(*app, [tenu](registre::Registre&) {
                tenu->set_value();
                for (;;) std::this_thread::sleep_for(1h);
                return false;
              });
            }).detach();
            tenu->get_future().wait();
          }
          const auto depart = horloge->instant();
          std::thread([horloge, depart] {
            // The watcher may wait 2 s for the flush and then 300 ms for the journal, 2.3 s in
            // all. Stopping the clock at 2.5 s leaves little margin, so a longer wait would hang
            // until the child's limit.
            while (horloge->instant() - depart < 2500ms) {
              horloge->avancer(10ms);
              std::this_thread::sleep_for(1ms);
            }
          }).detach();
          surveiller_memoire(*app, 1);
          // Reached only if the watcher returned instead of ending the process; 99 differs from
          // the expected 70.
          return 99;
        },
        {.erreur = racine / "erreur.txt", .limite = 60s});
  }

  std::string journal() { return lire(donnees() / "journal.txt"); }
};

TEST_F(SurveillanceMemoire, AuDelaDuPlafondLeJournalLeRegistrePuisLeStatut70) {
  ASSERT_EQ(surveiller(false), STATUT_PLAFOND) << lire(racine / "erreur.txt");
  std::smatch m;
  const std::string j = journal();
  ASSERT_TRUE(std::regex_search(j, m, std::regex("mémoire : ([0-9]+) Mo, au-delà du plafond de 3072 Mo : VRIX s'arrête\n")))
      << j;
  // The ceiling shown is the fixed 3072, not the 1 byte passed in, while the footprint is really
  // measured and must come to at least 1 MB.
  EXPECT_GT(std::stoull(m[1]), 0u);
  // The change queued just before is on disk: files already sent are not forgotten.
  const std::string registre = lire(donnees() / "dossier.json");
  EXPECT_NE(registre.find("projet-1"), std::string::npos) << registre;
}

TEST_F(SurveillanceMemoire, UnVerrouTenuNeRetientPasLaSortie) {
  ASSERT_EQ(surveiller(true), STATUT_PLAFOND) << lire(racine / "erreur.txt");
  EXPECT_NE(journal().find("au-delà du plafond de 3072 Mo"), std::string::npos);
  // The queued change is lost here: the flush could not get the lock, and the process left without
  // it.
  EXPECT_EQ(lire(donnees() / "dossier.json").find("projet-1"), std::string::npos);
}

}  // namespace
}  // namespace vrix::main
