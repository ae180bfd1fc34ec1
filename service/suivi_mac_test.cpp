#include "service/suivi_mac.hpp"

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/bac_a_sable.hpp"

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

class NomPresent : public essai::BacASable {};

// Taken under another form of the same name; what has no name or whose folder
// cannot be listed is never taken.
TEST_F(NomPresent, UnNomEstPrisSousUneAutreForme) {
  const auto d = racine / "Sons";
  ecrire(d / "Son Été.wav", "x");
  struct Cas {
    const char* nom;
    fs::path chemin;
    bool attendu;
  };
  const Cas cas[] = {
      {"le chemin lui-même", d / "Son Été.wav", true},
      {"accent décomposé", d / "Son E\xcc\x81te\xcc\x81.wav", true},
      {"autre casse", d / "son été.wav", false},
      {"autre nom", d / "Basse.wav", false},
      {"dossier absent", racine / "Absent" / "Son Été.wav", false},
      {"sans nom final", d / "..", false},
      {"la racine", fs::path("/"), false},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_present(c.chemin), c.attendu) << c.nom;
}

}  // namespace
}  // namespace vrix::suivi_mac
