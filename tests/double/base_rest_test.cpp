#include "tests/double/base_rest.hpp"

#include <gtest/gtest.h>

namespace vrix::essai::double_service {
namespace {
TEST(BaseRest, Vide) {
  BaseRest b;
  b.remplacer("t", nlohmann::json::array({{{"id", 1}}}));
  auto r = b.traiter("GET", "t", "select=id", {}, "");
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, "[{\"id\":1}]");
}
}  // namespace
}  // namespace vrix::essai::double_service
