#include "dossiers/rangement.hpp"

#include <gtest/gtest.h>

#include "tests/bac_a_sable.hpp"

namespace vrix::rangement {
namespace {

class Rangement : public essai::BacASable {};

TEST_F(Rangement, UnRefusDeLaCorbeilleNommeLeChemin) {
  auto r = mettre_a_la_corbeille(racine / "absent « x »");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "« " + (racine / "absent « x »").string() + " » n'a pas pu aller à la Corbeille");
}

}  // namespace
}  // namespace vrix::rangement
