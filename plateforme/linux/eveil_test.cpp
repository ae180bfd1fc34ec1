#include "plateforme/eveil.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

class EveilSysteme : public essai::BacASable {};

TEST_F(EveilSysteme, SansBusSystemeRienNiAttente) {
  definir("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (racine / "pas-de-bus").string());
  auto eveil = eveil_systeme();
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_EQ(eveil->commencer("Envoi VRIX en cours"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vrix::plateforme
