/*
 * Checks the settings refresh with two followed organisations: o1 always answers, while o2 answers
 * or fails as each step decides. The calls, the log and the resulting settings are read after
 * several refreshes in a row.
 */
#include "miroir/reglages_lecture.hpp"

#include <gtest/gtest.h>

#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "service/reglages_projets.hpp"
#include "tests/session_double.hpp"
#include "tests/occurrences.hpp"

namespace vrix::reglages {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using nlohmann::json;

using essai::occurrences;

class Rafraichir : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    for (const char* org : {"o1", "o2"}) {
      miroir::ecrire_etat(*app, miroir::Etat{.org = org, .racine = "/m/" + std::string(org)});
    }
  }
  // o1 answers its rows; o2 answers `o2` (refused while none).
  void repondre(std::optional<ReponseRest> o2) {
    // The answer is captured by value because the handler outlives this call.
    d->procedure(std::string(PROCEDURE), {"p_org"}, [o2](const AppelProcedure& a) {
      if (a.arguments.value("p_org", "") == "o1") return ReponseRest{200, R"([{"projet":"p1","importAuto":false}])", {}};
      return o2.value_or(ReponseRest{503, R"({"message":"en travaux"})", {}});
    });
  }
};

// Two failures in a row give one log line; a success in between makes the same failure worth
// logging again, hence 2 at the end. o2 failing never keeps o1 from being read.
TEST_F(Rafraichir, ChaqueOrganisationSuivieEtUnEchecNoteUneFois) {
  repondre(std::nullopt);
  attendre(rafraichir(*app));
  attendre(rafraichir(*app));
  std::vector<std::string> orgs;
  for (const auto& a : d->appels(std::string(PROCEDURE))) orgs.push_back(a.value("p_org", ""));
  EXPECT_EQ(orgs, (std::vector<std::string>{"o1", "o2", "o1", "o2"}));
  EXPECT_FALSE(import_auto(*app, "p1"));
  const std::string ligne = "réglages : lecture impossible (" + std::string(PROCEDURE) + " refusé (503";
  EXPECT_EQ(occurrences(journal_appli(), ligne), 1u);

  repondre(ReponseRest{200, R"([{"projet":"p2","importAuto":true}])", {}});
  attendre(rafraichir(*app));
  repondre(std::nullopt);
  attendre(rafraichir(*app));
  EXPECT_EQ(occurrences(journal_appli(), ligne), 2u);
  // The last read of o2 failed, yet p2 is still there: a failure keeps the settings read before.
  EXPECT_EQ(attendre(commande_import(*app)), json::parse(R"({"p1":false,"p2":true})"));
}

}  // namespace
}  // namespace vrix::reglages
