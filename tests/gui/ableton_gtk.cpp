// The Live state reaches the site's page in the real web view: the event's
// names arrive as Live gave them, and nothing in them runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logiciels/osc.hpp"
#include "logiciels/suivi_live.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class AbletonGtk : public AvecSiteDouble {};

TEST_F(AbletonGtk, LeNomDuClipArriveTelQuelALaPage) {
  const std::string nom = "Basse \"live\" \\ </script><script>window.__casse=1</script> \u2028\t"
                          "\"}}));window.__casse=2;//' `${window.__casse=3}`";
  piloter([&](Appli& app, plateforme::Fenetre& p) {
    ASSERT_EQ(evaluer_json(p, "window.__recus = []; window.__casse = 0; "
                         "window.addEventListener('vrix:ableton', (e) => { window.__recus.push(e.detail); }); "
                         "return true;"),
              true);

    // A row with no scene name starts playing one clip.
    ableton::SuiviLive s(app.horloge().instant());
    auto recevoir = [&](const std::string& adresse, std::vector<ableton::ArgOsc> args) {
      const auto m = ableton::lire_osc(ableton::message_osc(adresse, args));
      ASSERT_TRUE(m.has_value());
      ableton::appliquer_reponse(app, s, *m, [](std::span<const std::uint8_t>) -> Resultat<void> { return {}; });
    };
    recevoir("/live/song/get/tempo", {ableton::Reel{120}});
    recevoir("/live/song/get/is_playing", {ableton::Booleen{true}});
    recevoir("/live/track/get/playing_slot_index", {ableton::Entier{0}, ableton::Entier{5}});
    recevoir("/live/scene/get/name", {ableton::Entier{5}, ableton::Texte{""}});
    recevoir("/live/clip/get/name", {ableton::Entier{0}, ableton::Entier{5}, ableton::Texte{nom}});
    const auto maintenant = app.horloge().instant();
    ableton::diffuser(app, ableton::detail(s, ableton::section_courante(s, maintenant), "position",
                                           ableton::maintenant_ms(app), maintenant));

    ASSERT_TRUE(attendre([&] { return evaluer_json(p, "return window.__recus.length;") == 1; }, 20s))
        << evaluer_json(p, "return window.__recus;").dump();
    const auto recu = evaluer_json(p, "return window.__recus[0];");
    EXPECT_EQ(recu["source"]["nom"], nom);
    EXPECT_EQ(recu["source"]["genre"], "clip");
    EXPECT_EQ(recu["lecture"], true);
    EXPECT_EQ(recu["v"], 1);
    EXPECT_EQ(evaluer_json(p, "return window.__casse;"), 0);
  });
}

}  // namespace
}  // namespace vrix::essai
