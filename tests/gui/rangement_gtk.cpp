// The arrangement's proposal in the real GTK dialog: what the user reads, the
// two buttons, and Escape taken as "Pas maintenant".
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "dossiers/rangement_accord.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/linux/sonde_gtk.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class RangementGtk : public BacASable {};

TEST_F(RangementGtk, LeDialogueMontreLaListeEtEchapNeRangeRien) {
  auto b = plateforme::bureau_reel();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE((*b)->construire());
  plateforme::Bureau* bureau = b->get();
  Appli::Options o;
  o.bureau = std::move(*b);
  o.fils = 2;
  o.fils_bloquants = 2;
  auto app = std::make_unique<Appli>(std::move(o));

  const fs::path de = racine / "Musique" / "Vrac" / "Beat";
  const fs::path vers = racine / "Musique" / "En cours" / "Beat";
  ecrire(de / "a.wav", "x");
  const std::string texte = "• Vrac/Beat → En cours/Beat";
  const fs::path capture = artefacts() / "rangement-dialogue.png";
  fs::create_directories(capture.parent_path());
  std::optional<plateforme::DialogueVu> vu;
  bool fini = false;
  std::thread fil;
  const auto code = bureau->executer(
      [&]() -> Resultat<void> {
        fil = std::thread([&] {
          auto f = asio::co_spawn(app->executeur(),
                                  rangement::demander_accord(*app, texte, {{de, vers}}), asio::use_future);
          attendre([&] { return (vu = plateforme::sonde::dialogue(*bureau)).has_value(); }, 20s);
          if (vu) {
            // Drawn before it is captured.
            std::this_thread::sleep_for(500ms);
            (void)std::system(fmt::format("import -window root '{}' 2>/dev/null", capture.string()).c_str());
            plateforme::sonde::echap(*bureau);
          }
          fini = f.wait_for(20s) == std::future_status::ready;
          bureau->sortir(0);
        });
        return {};
      },
      {});
  if (fil.joinable()) fil.join();
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(vu) << "aucun dialogue";
  EXPECT_EQ(vu->titre, "VRIX : ranger tes dossiers ?");
  EXPECT_EQ(vu->texte, rangement::message_accord(texte, 1));
  std::ranges::sort(vu->boutons);
  EXPECT_EQ(vu->boutons, (std::vector<std::string>{"Pas maintenant", "Ranger"}));
  EXPECT_TRUE(fs::exists(capture)) << capture;
  ASSERT_TRUE(fini) << "la proposition attend encore";
  EXPECT_TRUE(fs::exists(de / "a.wav"));
  EXPECT_FALSE(fs::exists(vers));
  EXPECT_NE(lire(donnees() / "journal.txt").find("rangement : proposition laissée (Pas maintenant)"),
            std::string::npos);
  app.reset();
}

}  // namespace
}  // namespace vrix::essai
