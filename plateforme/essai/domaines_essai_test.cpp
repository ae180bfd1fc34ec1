/*
 * Runs the same contract checks on the double twice, with answers given inside the call and then
 * from the double's own thread.
 */
#include "plateforme/essai/domaines_essai.hpp"

#include <gtest/gtest.h>

#include "tests/contrat_domaines.hpp"

namespace vrix::plateforme::essai {
namespace {

TEST(DomainesEssai, TientLeContrat) {
  DomainesEssai domaines;
  vrix::essai::verifier_contrat_domaines(domaines);
}

TEST(DomainesEssai, TientLeContratEnRepondantDAilleurs) {
  DomainesEssai domaines;
  domaines.repondre_d_ailleurs();
  vrix::essai::verifier_contrat_domaines(domaines);
}

}  // namespace
}  // namespace vrix::plateforme::essai
