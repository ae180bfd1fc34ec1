// The tray icon in a real XEmbed tray (trayer) under Xvfb: with no
// StatusNotifier host, AppIndicator's fallback icon is embedded there. The
// application's tray, driven as a user does through the real layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/barre.hpp"
#include "app/demarrer.hpp"
#include "envois/file.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/linux/sonde_gtk.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/gui/programme.hpp"

namespace vrix::essai {
namespace {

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

// A white tray in the top left corner, for the life of the object.
class Plateau {
 public:
  Plateau() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
               "--heighttype", "pixel", "--height", "40", "--transparent", "true", "--alpha", "0", "--tint",
               "0xffffff", "--SetDockType", "false", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Plateau() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Plateau(const Plateau&) = delete;
  Plateau& operator=(const Plateau&) = delete;
  bool lance() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class BarreGtk : public BacASable {};

TEST_F(BarreGtk, IconeIntegreeDansUnPlateauXEmbed) {
  // Our black template darkens the white tray.
  Plateau plateau;
  ASSERT_TRUE(plateau.lance());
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
  EXPECT_TRUE(integree) << "icône absente du plateau, voir " << capture;
}

// The pause item writes its marker and changes its text, the quit item ends
// the run with 0, each chosen in the GTK menu itself.
TEST_F(BarreGtk, LaPauseEtQuitterDepuisLeMenuDeLIcone) {
  Plateau plateau;
  ASSERT_TRUE(plateau.lance());
  // A site nobody answers on: nothing leaves the machine.
  definir("VRIX_TEST_SITE", "https://127.0.0.1:9");
  const fs::path marqueur = donnees() / "envois-suspendus";
  std::thread pilote;
  std::atomic<bool> fini = false;
  main::Lancement l;
  l.dossier_travail = racine.string();
  l.detruire_appli = true;
  l.avant_boucle = [&](Appli& app) {
    pilote = std::thread([&] {
      auto& b = app.bureau();
      auto texte = [&](const std::string& id) -> std::string {
        for (const auto& e : plateforme::sonde::menu_vu(b, "")) {
          if (e.id == id) return e.texte;
        }
        return {};
      };
      if (!attendre([&] { return texte("suspendre") == "Suspendre les envois"; }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "menu de l'icône absent";
        b.sortir(1);
        return;
      }
      // The status task's first tick replaces the initial line at once.
      EXPECT_TRUE(attendre([&] { return texte("etat-synchro") != "Synchro : …"; }, std::chrono::seconds(30)));
      plateforme::sonde::choisir(b, "", "suspendre");
      EXPECT_TRUE(attendre([&] { return texte("suspendre") == "Reprendre les envois"; }));
      EXPECT_EQ(lire(marqueur), "1");
      // A short disk shows its own line first.
      const bool place_basse = stockage::place_libre(app) < barre::SEUIL_PLACE_BASSE;
      EXPECT_TRUE(attendre(
          [&] {
            const auto ligne = texte("etat-synchro");
            return place_basse ? ligne.starts_with("Place basse") : ligne == "Envois suspendus";
          },
          std::chrono::seconds(30)))
          << texte("etat-synchro");
      plateforme::sonde::choisir(b, "", "suspendre");
      EXPECT_TRUE(attendre([&] { return texte("suspendre") == "Suspendre les envois"; }));
      EXPECT_FALSE(fs::exists(marqueur));
      fini = true;
      plateforme::sonde::choisir(b, "", "quitter");
    });
  };
  const int code = main::demarrer(std::move(l));
  if (pilote.joinable()) pilote.join();
  EXPECT_TRUE(fini);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(envois::suspendu.load());
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find("envois suspendus\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("envois repris\n"), std::string::npos) << journal;
}

}  // namespace
}  // namespace vrix::essai
