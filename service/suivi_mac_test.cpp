#include "service/suivi_mac.hpp"

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"

namespace vrix::suivi_mac {
namespace {

using namespace std::chrono_literals;

// The later call wins, even when it shortens the pause; the pause ends by
// itself at its instant.
TEST(SuiviMac, LaDerniereDemandeFixeLaFin) {
  auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
  auto* horloge = h.get();
  Appli::Options o;
  o.horloge = std::move(h);
  Appli app(std::move(o));
  EXPECT_FALSE(pause(app));
  EXPECT_FALSE(en_pause(app));
  const auto t0 = horloge->instant();
  suspendre(app, true);
  EXPECT_EQ(pause(app), t0 + 3600s);
  horloge->avancer(3599s);
  EXPECT_TRUE(en_pause(app));
  suspendre(app, false);
  EXPECT_EQ(pause(app), t0 + 3609s);
  horloge->avancer(9s);
  EXPECT_TRUE(en_pause(app));
  horloge->avancer(1s);
  EXPECT_FALSE(en_pause(app));
  horloge->abandonner();
}

}  // namespace
}  // namespace vrix::suivi_mac
