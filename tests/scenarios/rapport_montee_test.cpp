// The montée reports as the launch table starts them: a first cycle 30 s
// after launch, then 30 s after the end of each one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/taches_lancement.hpp"
#include "miroir/rapport_montee.hpp"
#include "tests/attendre.hpp"
#include "tests/session_double.hpp"

namespace vrix {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using namespace std::chrono_literals;

// Runs the report task from its row in the launch table on a hand-driven clock, and checks when
// the noter_montee procedure is called and with which counts. Each ligne differs only by its file
// count, so the number received, 3 then 5, tells which state a cycle sent. Time moves only once
// the task is waiting on the clock.
etat_montee::Ligne ligne(std::uint64_t fichiers) {
  auto l = etat_montee::nouvelle_ligne("En cours/Beat", std::string("p"));
  l.org = "o";
  l.fichiers = fichiers;
  return l;
}

class RapportLance : public essai::SessionDouble {};

TEST_F(RapportLance, TrenteSecondesApresLeLancementPuisToutesLesTrente) {
  d->procedure("noter_montee", {"p_org", "p_lignes"}, [](const AppelProcedure&) { return ReponseRest{204, "", {}}; });
  const auto appels = [&] { return d->appels("noter_montee"); };
  const auto& rangees = main::taches_lancement();
  // Looked up by number, not by position, so rows may be reordered.
  const auto r30 = std::find_if(rangees.begin(), rangees.end(), [](const main::Rangee& r) { return r.numero == 30; });
  ASSERT_NE(r30, rangees.end());
  EXPECT_EQ(r30->nom, "etat_montee::tache");
  etat_montee::ajouter_lignes(*app, {ligne(3)});
  ASSERT_TRUE(main::lancer_rangee(*app, *r30, {}));
  // Advancing before the task has begun its wait would lose those seconds, and the 30 s mark would
  // shift.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(29s);
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  EXPECT_TRUE(appels().empty());
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 1; }));
  EXPECT_EQ(appels()[0]["p_lignes"][0]["fichiersMac"], 3);

  const auto fichier = donnees() / std::string(etat_montee::NOM_A_ENVOYER);
  // The call is seen before the cycle has ended; the written file and the new wait show that it
  // has, and the next 30 s count from there.
  ASSERT_TRUE(essai::attendre([&] { return fs::exists(fichier) && horloge->en_attente() == 1; }));
  etat_montee::ajouter_lignes(*app, {ligne(5)});
  horloge->avancer(29s);
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  EXPECT_EQ(appels().size(), 1u);
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 2; }));
  EXPECT_EQ(appels()[1]["p_lignes"][0]["fichiersMac"], 5);
}

}  // namespace
}  // namespace vrix
