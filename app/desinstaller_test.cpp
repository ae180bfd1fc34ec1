#include "app/desinstaller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/demarrer.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/lancement_session_essai.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "plateforme/essai/permissions_essai.hpp"
#include "service/registre.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/enfant.hpp"

namespace vrix::desinstaller {
namespace {

using namespace std::chrono_literals;

TEST(DesinstallationSansDisque, LesRestesDesFichiersDeCookies) {
  const std::vector<fs::path> listing = {
      "/w/app.vrix.radivo.cookies",          // the cookie file itself: a place of its own
      "/w/app.vrix.desktop.cookies-wal",     // yes
      "/w/autre.cookies-journal",            // another program's
      "/w/app.vrix.radivo.cookies-journal",  // yes
      "/w/app.vrix.radivox.cookies-shm",     // a longer identifier
      "/w/vrix-desktop.cookies-shm",         // yes
      "/w/app.vrix.radivo",                  // the web data
      "/w/app.vrix.radivo.cookies~",
  };
  EXPECT_EQ(cookies_webkit(listing), (std::vector<fs::path>{"/w/app.vrix.desktop.cookies-wal",
                                                           "/w/app.vrix.radivo.cookies-journal",
                                                           "/w/vrix-desktop.cookies-shm"}));
}

TEST(DesinstallationSansDisque, LePaquetEstLePlusProcheDotApp) {
  struct Cas {
    fs::path executable;
    std::optional<fs::path> paquet;
  };
  const Cas cas[] = {
      {"/opt/Vrix.app/Contents/MacOS/vrix-desktop", fs::path("/opt/Vrix.app")},
      {"/x/A.app/b/C.app/Contents/MacOS/vrix-desktop", fs::path("/x/A.app/b/C.app")},
      {"/x/Vrix.app", fs::path("/x/Vrix.app")},
      {"/usr/bin/vrix-desktop", std::nullopt},
      {"/x/Vrix.apps/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/x/Vrix.App/Contents/MacOS/vrix-desktop", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(paquet_englobant(c.executable), c.paquet) << c.executable;
}

// A sandbox home holding every place of the three identifiers, the "VRIX"
// folder, cookie leftovers, a place that is a symbolic link, the shared
// session files, and a bundle whose domain tool says what it did.
class Desinstallation : public essai::BacASable {
 protected:
  fs::path donnees_xdg() const { return maison / ".local/share"; }
  fs::path cache() const { return maison / ".cache"; }
  fs::path conteneur() const { return donnees_xdg() / "QX3TB7LW2N.app.vrix.radivo"; }
  fs::path paquet() const { return racine / "Applis à moi/Vrix.app"; }
  fs::path executable() const { return paquet() / "Contents/MacOS/vrix-desktop"; }
  fs::path outil() const { return paquet() / "Contents/MacOS/vrix-fichiers-domaine"; }

  // The places in the order the uninstall takes them, the bundle last.
  std::vector<fs::path> attendus() const {
    std::vector<fs::path> p;
    for (std::string id : {"app.vrix.radivo", "app.vrix.desktop", "vrix-desktop"}) {
      p.push_back(donnees_xdg() / id);
      p.push_back(cache() / id);
      p.push_back(donnees_xdg() / "webkit" / id);
      p.push_back(cache() / "webkit" / id);
      p.push_back(donnees_xdg() / "webkit" / (id + ".cookies"));
      p.push_back(maison / ".config/autostart" / (id + ".desktop"));
    }
    p.push_back(donnees_xdg() / "VRIX");
    return p;
  }

  void peupler() {
    const auto places = attendus();
    for (std::size_t i = 0; i < places.size(); ++i) {
      const auto& p = places[i];
      if (p.extension() == ".cookies" || p.extension() == ".desktop") {
        ecrire(p, "contenu");
      } else if (p == cache() / "vrix-desktop") {
        // This place is a link: the link goes, not what it points to.
        ecrire(racine / "cible/garde.txt", "garde");
        fs::create_directory_symlink(racine / "cible", p);
      } else {
        ecrire(p / "f", "contenu");
      }
    }
    ecrire(donnees_xdg() / "webkit/app.vrix.radivo.cookies-journal", "j");
    ecrire(donnees_xdg() / "webkit/app.vrix.desktop.cookies-wal", "w");
    ecrire(donnees_xdg() / "webkit/autre.cookies-journal", "a");
    ecrire(conteneur() / "session.json", "{}");
    ecrire(conteneur() / "session.json.ecriture", "{");
    ecrire(conteneur() / "bibliotheque.json", "[]");
    ecrire(executable(), "#!/bin/sh\n");
    outil_qui_dit("  2 domaines retirés \\n");
  }

  void outil_qui_dit(const std::string& texte) {
    ecrire(outil(), fmt::format("#!/bin/sh\nprintf '%s' \"$*\" > '{}'\nprintf '{}'\necho bruit >&2\nexit 3\n",
                                (racine / "outil-lance").string(), texte));
    fs::permissions(outil(), fs::perms::owner_all);
  }

  // A whole start-up on the doubles in a child, then the uninstall over
  // `cadre`, its dialog answered `accepter`. The child's status: 0 when the
  // application quit, 1 when the uninstall ended and it runs on.
  int desinstaller_dans_un_enfant(Cadre cadre, bool accepter) {
    return essai::dans_un_enfant(
        [this, cadre, accepter]() -> int {
          using namespace plateforme::essai;
          std::promise<Appli*> pret;
          BureauEssai* bureau = nullptr;
          auto h = std::make_unique<HorlogeManuelle>();
          HorlogeManuelle* horloge = h.get();
          auto s = std::make_unique<LancementSessionEssai>();
          s->poser(true);
          LancementSessionEssai* session = s.get();
          main::Lancement l;
          l.dossier_travail = racine.string();
          l.options.horloge = std::move(h);
          l.options.reglages = Reglages::de_construction();
          l.options.ouvreur = std::make_unique<OuvreurEssai>();
          l.options.lancement_session = std::move(s);
          l.options.permissions = std::make_unique<PermissionsEssai>();
          l.bureau = [&bureau]() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
            auto b = std::make_unique<BureauEssai>();
            bureau = b.get();
            return std::unique_ptr<plateforme::Bureau>(std::move(b));
          };
          l.avant_boucle = [&pret](Appli& a) { pret.set_value(&a); };
          // As in the shipped program, the application outlives its loop: what the
          // test reads after the quit (the doubles it owns) is still there.
          l.detruire_appli = false;
          std::atomic<bool> fil_fini = false;
          std::atomic<int> code = -1;
          std::thread fil([&] {
            code = main::demarrer(std::move(l));
            fil_fini = true;
          });
          fil.detach();
          auto futur = pret.get_future();
          if (futur.wait_for(20s) != std::future_status::ready) return 10;
          Appli* app = futur.get();
          if (!essai::attendre([&] { return bureau->en_boucle(); })) return 11;
          // A pending registry change: the quit's flush must not bring the data folder back.
          (void)registre::lire(*app);
          registre::relier(*app, racine / "Album", "projet-1");
          std::atomic<bool> fini = false;
          app->lancer("desinstaller", [app, cadre, &fini]() -> asio::awaitable<void> {
            co_await desinstaller(*app, cadre);
            fini = true;
          });
          if (!essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }, 20s)) return 12;
          bureau->repondre_message(accepter);
          if (!essai::attendre([&] { return fini.load(); }, 20s)) return 13;
          ecrire(racine / "changements", fmt::format("{}", fmt::join(session->changements(), ",")));
          horloge->abandonner();
          // A quit asked for ends the loop before this turn comes (what the
          // main thread still answers afterwards runs outside the loop).
          std::atomic<int> tourne = 0;
          bureau->sur_principal([&tourne, bureau] { tourne = bureau->en_boucle() ? 1 : 2; });
          if (!essai::attendre([&] { return tourne.load() != 0 || fil_fini.load(); }, 20s)) return 14;
          if (tourne == 1) return 1;
          if (!essai::attendre([&] { return fil_fini.load(); }, 20s)) return 16;
          return code == 0 ? 0 : 15;
        },
        {.erreur = racine / "erreur.txt"});
  }

  std::string erreur() const { return lire(racine / "erreur.txt"); }

  // Path= of every record of the home Trash that has its deletion date,
  // and the item's name in the Trash for each.
  std::map<std::string, std::string> notes() const {
    std::map<std::string, std::string> n;
    for (const auto& [nom, chemin] : essai::notes_de_corbeille(donnees_xdg() / "Trash")) n[chemin] = nom;
    return n;
  }

  static std::string encode(const fs::path& p) {
    std::string sortie;
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
        sortie += static_cast<char>(c);
      } else {
        sortie += fmt::format("%{:02X}", c);
      }
    }
    return sortie;
  }

  static bool existe(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
};

TEST_F(Desinstallation, LesLieuxDansLOrdre) {
  peupler();
  auto p = attendus();
  p.push_back(donnees_xdg() / "webkit/app.vrix.radivo.cookies-journal");
  p.push_back(donnees_xdg() / "webkit/app.vrix.desktop.cookies-wal");
  auto obtenus = lieux(maison, executable());
  // The leftovers come in the folder's listing order.
  ASSERT_EQ(obtenus.size(), p.size() + 1);
  EXPECT_TRUE(std::is_permutation(obtenus.end() - 3, obtenus.end() - 1, p.end() - 2));
  obtenus.erase(obtenus.end() - 3, obtenus.end() - 1);
  p.erase(p.end() - 2, p.end());
  p.push_back(paquet());
  EXPECT_EQ(obtenus, p);
  // Outside any bundle, the bundle is left out.
  EXPECT_EQ(lieux(maison, racine / "bin/vrix-desktop").size(), p.size() + 1);
}

TEST_F(Desinstallation, EmplacementDuFinderParLOutilDuPaquet) {
  peupler();
  EXPECT_EQ(retirer_emplacement(paquet(), conteneur()), "2 domaines retirés");
  EXPECT_EQ(lire(racine / "outil-lance"), "--retirer");
  EXPECT_FALSE(existe(conteneur() / "session.json"));
  EXPECT_FALSE(existe(conteneur() / "session.json.ecriture"));
  EXPECT_TRUE(existe(conteneur() / "bibliotheque.json"));

  // A bundle without the tool: nothing run, the session files deleted all the same.
  ecrire(conteneur() / "session.json", "{}");
  fs::remove(outil());
  fs::remove(racine / "outil-lance");
  EXPECT_EQ(retirer_emplacement(paquet(), conteneur()), "pas d'emplacement");
  EXPECT_EQ(retirer_emplacement(std::nullopt, conteneur()), "pas d'emplacement");
  EXPECT_FALSE(existe(racine / "outil-lance"));
  EXPECT_FALSE(existe(conteneur() / "session.json"));

  // A tool that cannot start: why, within the line.
  ecrire(outil(), "pas un programme");
  const auto texte = retirer_emplacement(paquet(), std::nullopt);
  EXPECT_TRUE(texte.starts_with("outil pas lancé (")) << texte;
  EXPECT_TRUE(texte.ends_with(")")) << texte;
}

class Confirmation : public essai::AppliEssai {};

TEST_F(Confirmation, LAvertissementEtSesBoutons) {
  for (bool accepter : {false, true}) {
    auto reponse = std::async(std::launch::async, [this] { return confirmer(*app); });
    ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
    const auto m = *bureau->dialogue_ouvert()->message;
    EXPECT_EQ(m.titre, "Désinstaller VRIX ?");
    EXPECT_EQ(m.texte, TEXTE);
    EXPECT_EQ(m.genre, plateforme::GenreMessage::Avertissement);
    EXPECT_EQ(m.accepter, "Désinstaller");
    EXPECT_EQ(m.annuler, "Annuler");
    bureau->repondre_message(accepter);
    EXPECT_EQ(reponse.get(), accepter);
  }
  // A dialog that fails (here: asked from the main thread) is no consent.
  EXPECT_FALSE(confirmer(*app));
}

// The moves use the Trash of GLib, which reads the home and data folders
// once per process: each uninstall runs in a child over this sandbox.
TEST_F(Desinstallation, ToutVaALaCorbeillePuisVRIXQuitte) {
  peupler();
  ASSERT_EQ(desinstaller_dans_un_enfant({.maison = maison, .executable = executable()}, true), 0) << erreur();
  const std::string e = erreur();
  EXPECT_NE(e.find("désinstallation : emplacement du Finder : 2 domaines retirés\n"), std::string::npos) << e;
  EXPECT_NE(e.find("désinstallation : 22 élément(s) à la Corbeille\n"), std::string::npos) << e;
  EXPECT_EQ(lire(racine / "changements"), "desactiver");
  EXPECT_EQ(lire(racine / "outil-lance"), "--retirer");
  EXPECT_FALSE(existe(conteneur() / "session.json"));
  EXPECT_FALSE(existe(conteneur() / "session.json.ecriture"));
  EXPECT_TRUE(existe(conteneur() / "bibliotheque.json"));

  auto places = attendus();
  places.push_back(donnees_xdg() / "webkit/app.vrix.radivo.cookies-journal");
  places.push_back(donnees_xdg() / "webkit/app.vrix.desktop.cookies-wal");
  places.push_back(paquet());
  const auto n = notes();
  EXPECT_EQ(n.size(), places.size());
  for (const auto& p : places) {
    EXPECT_FALSE(existe(p)) << p;
    EXPECT_TRUE(n.contains(encode(p))) << encode(p);
  }
  // The link itself is in the Trash; what it pointed to is where it was.
  const auto lien = n.find(encode(cache() / "vrix-desktop"));
  ASSERT_NE(lien, n.end());
  EXPECT_TRUE(fs::is_symlink(donnees_xdg() / "Trash/files" / lien->second));
  EXPECT_EQ(lire(racine / "cible/garde.txt"), "garde");
  EXPECT_TRUE(existe(donnees_xdg() / "webkit/autre.cookies-journal"));
  // After the quit, nothing brought the data folder back; its journal has none of the two lines.
  EXPECT_FALSE(existe(donnees_xdg() / "app.vrix.radivo"));
  const auto donnees = n.find(encode(donnees_xdg() / "app.vrix.radivo"));
  ASSERT_NE(donnees, n.end());
  const std::string journal = lire(donnees_xdg() / "Trash/files" / donnees->second / "journal.txt");
  EXPECT_NE(journal.find("démarre"), std::string::npos);
  EXPECT_EQ(journal.find("désinstallation"), std::string::npos);
}

TEST_F(Desinstallation, AnnulerNeChangeRien) {
  peupler();
  ASSERT_EQ(desinstaller_dans_un_enfant({.maison = maison, .executable = executable()}, false), 1) << erreur();
  EXPECT_EQ(erreur().find("désinstallation"), std::string::npos);
  EXPECT_EQ(lire(racine / "changements"), "");
  EXPECT_FALSE(existe(racine / "outil-lance"));
  EXPECT_TRUE(existe(conteneur() / "session.json"));
  for (const auto& p : attendus()) EXPECT_TRUE(existe(p)) << p;
  EXPECT_TRUE(existe(paquet()));
  EXPECT_FALSE(existe(donnees_xdg() / "Trash"));
}

TEST_F(Desinstallation, SansDossierPersonnelLaLigneDuFinderSeulement) {
  peupler();
  ASSERT_EQ(desinstaller_dans_un_enfant({.maison = std::nullopt, .executable = executable()}, true), 1) << erreur();
  const std::string e = erreur();
  EXPECT_NE(e.find("désinstallation : emplacement du Finder : 2 domaines retirés\n"), std::string::npos) << e;
  EXPECT_EQ(e.find("élément(s) à la Corbeille"), std::string::npos) << e;
  for (const auto& p : attendus()) EXPECT_TRUE(existe(p)) << p;
  EXPECT_TRUE(existe(paquet()));
  EXPECT_FALSE(existe(donnees_xdg() / "Trash"));
}

TEST_F(Desinstallation, HorsDUnPaquetLeCompteLeLaisseDeCote) {
  peupler();
  ecrire(racine / "bin/vrix-desktop", "#!/bin/sh\n");
  ASSERT_EQ(desinstaller_dans_un_enfant({.maison = maison, .executable = racine / "bin/vrix-desktop"}, true), 0)
      << erreur();
  const std::string e = erreur();
  EXPECT_NE(e.find("désinstallation : emplacement du Finder : pas d'emplacement\n"), std::string::npos) << e;
  EXPECT_NE(e.find("désinstallation : 21 élément(s) à la Corbeille\n"), std::string::npos) << e;
  EXPECT_FALSE(existe(conteneur() / "session.json"));
  EXPECT_TRUE(existe(executable()));
  EXPECT_TRUE(existe(racine / "bin/vrix-desktop"));
}

}  // namespace
}  // namespace vrix::desinstaller
