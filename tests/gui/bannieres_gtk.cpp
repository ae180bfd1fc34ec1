// Banners on a real notification server (dunst) over a session bus of their
// own, answered the way a user would, through dunstctl.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/demarrer.hpp"
#include "envois/depots.hpp"
#include "pont/bannieres.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"
#include "tests/gui/dunst.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class BannieresGtk : public BacASable {};

// Without a session bus of its own the test runs again under dbus-run-session.
TEST_F(BannieresGtk, DunstMontreLesBannieresSesReponsesVontAuxEmplacements) {
  if (!sous_dbus()) {
    EXPECT_TRUE(relancer_sous_dbus("BannieresGtk.DunstMontreLesBannieresSesReponsesVontAuxEmplacements"));
    return;
  }

  // The context menu's chooser: a script that picks the "Publier" line.
  const fs::path menu = racine / "menu.txt";
  const fs::path choix = racine / "choisir.sh";
  std::ofstream(choix) << "#!/bin/sh\ncat > '" << menu.string() << "'\ngrep -m1 Publier '" << menu.string()
                       << "'\n";
  fs::permissions(choix, fs::perms::owner_all);
  const fs::path config = racine / "dunstrc";
  std::ofstream(config) << "[global]\n    dmenu = " << choix.string() << "\n    timeout = 0\n";
  Dunst dunst(config);
  ASSERT_TRUE(dunst.pret()) << "dunst ne répond pas";

  double_service::Options options;
  options.dossier_certificats = racine / "certificats";
  double_service::DoubleService service(options);
  auto demarre = service.demarrer();
  ASSERT_TRUE(demarre) << demarre.error();
  for (const auto& [nom, valeur] : service.variables_essai()) definir(nom, valeur);
  // Room enough: a low-space banner would be one more than the test counts.
  definir("VRIX_TEST_PLACE_LIBRE", std::to_string(std::uint64_t{1} << 40));
  const std::string site = service.site();

  std::mutex verrou;
  std::vector<std::string> publies;
  std::thread pilote;
  std::atomic<bool> termine = false;
  main::Lancement l;
  l.dossier_travail = racine.string();
  l.detruire_appli = true;
  l.avant_boucle = [&](Appli& app) {
    // This test program stands where the bundle's executable would.
    app.gerer(bannieres::Paquet{racine / "Vrix.app"});
    bannieres::action_publier(app).remplir([&](const std::string& v) {
      std::lock_guard g(verrou);
      publies.push_back(v);
    });
    pilote = std::thread([&] {
      auto& b = app.bureau();
      auto fin = [&](int code) {
        b.sortir(code);
        termine = code == 0;
      };
      std::shared_ptr<plateforme::Fenetre> p;
      if (!attendre([&] { return (p = b.fenetre("principale")) != nullptr; }, 20s)) {
        ADD_FAILURE() << "« principale » n'a pas été créée";
        return fin(1);
      }
      // The opening page moves on to the site first; the banner's link comes after.
      EXPECT_TRUE(attendre([&] { return p->adresse() == site + "/app/projects"; }, 40s)) << p->adresse();

      EXPECT_TRUE(bannieres::poser(app, "Projet partagé", "Anna t'invite dans « Démo »", "/app/projects/essai"));
      if (!attendre([] { return affichees(1); }, 20s)) {
        ADD_FAILURE() << "la bannière ne s'affiche pas";
        return fin(1);
      }
      EXPECT_EQ(std::system("dunstctl action 0"), 0);
      EXPECT_TRUE(attendre([&] { return p->adresse() == site + "/app/projects/essai"; }, 20s)) << p->adresse();
      EXPECT_NE(lire(donnees() / "journal.txt").find("bannière cliquée : /app/projects/essai\n"),
                std::string::npos);

      // Only non-audio files dropped: the "nothing to send" banner.
      ecrire(racine / "notes.pdf", "p");
      depots::recevoir(app, {racine / "notes.pdf"}, std::nullopt);
      EXPECT_TRUE(attendre([] { return affichees(2); }, 20s));
      EXPECT_EQ(std::system("dunstctl close-all"), 0);
      std::string historique;
      EXPECT_TRUE(attendre(
          [&] {
            historique = sortie("dunstctl history").value_or("");
            return historique.find("Rien à envoyer") != std::string::npos &&
                   historique.find("Glisse des fichiers audio (WAV, AIFF, MP3, FLAC…) sur la fenêtre") !=
                       std::string::npos &&
                   historique.find("Projet partagé") != std::string::npos &&
                   historique.find("Anna t'invite dans « Démo »") != std::string::npos;
          },
          20s))
          << historique;

      // An export banner: its "Publier" chosen in dunst's context menu.
      bannieres::declarer_categories(app);
      EXPECT_TRUE(bannieres::poser_contenu(
          app, {"Export prêt", "mix.wav", {{"annuler", "exp-1"}}, std::string(bannieres::CATEGORIE_EXPORT)}));
      EXPECT_TRUE(attendre([] { return affichees(1); }, 20s));
      EXPECT_EQ(std::system("dunstctl context"), 0);
      EXPECT_TRUE(attendre([&] {
        std::lock_guard g(verrou);
        return !publies.empty();
      }, 20s)) << lire(menu);
      {
        std::lock_guard g(verrou);
        EXPECT_EQ(publies, std::vector<std::string>{"exp-1"});
      }
      EXPECT_EQ(asio::co_spawn(app.executeur(), bannieres::etat_autorisation(app), asio::use_future).get(),
                "accordée");
      fin(0);
    });
  };
  const int code = main::demarrer(std::move(l));
  if (pilote.joinable()) pilote.join();
  service.arreter();
  EXPECT_TRUE(termine);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::essai
