// The tray icon in a real XEmbed tray (trayer) under Xvfb: with no
// StatusNotifier host, AppIndicator's fallback icon is embedded there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "plateforme/bureau.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/gui/programme.hpp"

namespace vrix::essai {
namespace {

fs::path artefacts() {
  const char* a = std::getenv("VRIX_ARTEFACTS");
  return a != nullptr ? fs::path(a) : fs::temp_directory_path() / "vrix-artefacts";
}

// The mean brightness (0 to 1) of the tray's area of the screen, saved as a PNG.
std::optional<double> luminosite(const fs::path& png) {
  const std::string capture =
      fmt::format("import -window root -crop 120x40+0+0 +repage '{}' 2>/dev/null", png.string());
  if (std::system(capture.c_str()) != 0) return std::nullopt;
  const std::string mesure = fmt::format("convert '{}' -colorspace gray -format '%[fx:mean]' info:", png.string());
  FILE* f = ::popen(mesure.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char tampon[64] = {};
  const bool lu = std::fgets(tampon, sizeof tampon, f) != nullptr;
  ::pclose(f);
  if (!lu) return std::nullopt;
  return std::strtod(tampon, nullptr);
}

class BarreGtk : public BacASable {};

TEST_F(BarreGtk, IconeIntegreeDansUnPlateauXEmbed) {
  // A white tray in the top left corner: our black template darkens it.
  const pid_t plateau = ::fork();
  if (plateau == 0) {
    ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
             "--heighttype", "pixel", "--height", "40", "--transparent", "true", "--alpha", "0", "--tint",
             "0xffffff", "--SetDockType", "false", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(plateau, 0);
  const fs::path dossier = artefacts();
  fs::create_directories(dossier);
  const fs::path vide = dossier / "barre-plateau-vide.png";
  ASSERT_TRUE(attendre([&] { return luminosite(vide).value_or(0) > 0.9; }, std::chrono::seconds(20)))
      << "trayer ne s'affiche pas";

  auto b = plateforme::bureau_reel();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE((*b)->construire());
  // The image the bundle ships, when the bundle is there.
  fs::path image = fs::path(VRIX_RACINE_SOURCES) / "app/icons/barre-36.png";
  if (!programme().empty()) image = programme().parent_path().parent_path() / "Resources" / "barre-36.png";
  ASSERT_TRUE(fs::exists(image)) << image;
  const fs::path capture = dossier / "barre-icone-integree.png";
  bool integree = false;
  std::thread fil;
  (void)(*b)->executer(
      [&]() -> Resultat<void> {
        auto menu = (*b)->creer_menu({plateforme::ElementMenu::action("quitter", "Quitter VRIX")});
        if (!menu) return std::unexpected(menu.error());
        auto icone = (*b)->creer_icone({.id = "vrix", .image = image, .titre = "VRIX", .menu = *menu});
        if (!icone) return std::unexpected(icone.error());
        fil = std::thread([&] {
          integree = attendre([&] { return luminosite(capture).value_or(1) < 0.95; }, std::chrono::seconds(30));
          (*b)->sortir(0);
        });
        return {};
      },
      {});
  if (fil.joinable()) fil.join();
  ::kill(plateau, SIGTERM);
  ::waitpid(plateau, nullptr, 0);
  EXPECT_TRUE(integree) << "icône absente du plateau, voir " << capture;
}

}  // namespace
}  // namespace vrix::essai
