// A mix exported from Live while "Ballade" is open, as a new user lives it:
// the real start-up on the service double, dunst showing the banner, its
// "Publier" and "Annuler" chosen through dunstctl.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "import/exports.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "pont/bannieres.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"
#include "tests/attendre.hpp"
#include "tests/gui/dunst.hpp"
#include "tests/gui/site_double.hpp"
#include "tests/processus_live.hpp"
#include "tests/site_descente.hpp"
#include "tests/site_montee.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const double_service::Utilisateur ANA{"3f0c8e9a-0000-4000-8000-0000000000e5", "ana@exemple.test"};
const std::string ORG = "0e0e0000-0000-4000-8000-0000000000e1";
const std::string BALLADE = "0e0e0000-0000-4000-8000-0000000000e2";

class ExportsGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    if (!sous_dbus()) return BacASable::SetUp();
    AvecSiteDouble::SetUp();
    accueillir("code-essai", ANA);
    service->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Ana"}, {"kind", "solo"}}}));
    service->base().remplacer("organization_members", json::array({{{"id", "m1"},
                                                                      {"org_id", ORG},
                                                                      {"user_id", ANA.id},
                                                                      {"role", "owner"},
                                                                      {"status", "active"}}}));
    projet_du_site(*service, ORG, BALLADE, "Ballade", "En cours");
    brancher_dossiers_du_site(*service);

    // The followed folder holds the project (its mirror switched off: only
    // the exports act here); Live's log names the set; the Desktop exists.
    suivi = maison / "Musique";
    projet = suivi / "Ballade";
    bureau_ = maison / "Desktop";
    fs::create_directories(projet);
    fs::create_directories(bureau_);
    ecrire(projet / "Ballade.als", "set");
    const auto etat = miroir::serialiser_etat({.org = ORG, .racine = suivi.string(), .actif = false});
    ASSERT_TRUE(etat);
    ecrire(donnees() / ("miroir-" + ORG + ".json"), *etat);
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser({.projets = {{projet.string(), BALLADE}}, .fichiers = {}}));
    const fs::path log = maison / "Library/Preferences/Ableton/Live 12.0";
    fs::create_directories(log);
    std::ofstream(log / "Log.txt") << "2026-12-17T08:00:00: info: Loading document \"" << (projet / "Ballade.als").string()
                                   << "\"\n";

    // dunst's context menu picks the line named in `choix`.
    choix = racine / "choix.txt";
    const fs::path menu = racine / "menu.txt";
    const fs::path script = racine / "choisir.sh";
    std::ofstream(script) << "#!/bin/sh\ncat > '" << menu.string() << "'\ngrep -m1 \"$(cat '" << choix.string()
                          << "')\" '" << menu.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path config = racine / "dunstrc";
    std::ofstream(config) << "[global]\n    dmenu = " << script.string() << "\n    timeout = 0\n";
    dunst.emplace(config);
    ASSERT_TRUE(dunst->pret()) << "dunst ne répond pas";
    // This test program stands where the bundle's executable would.
    avant_boucle = [this](Appli& app) { app.gerer(bannieres::Paquet{racine / "Vrix.app"}); };
  }
  void TearDown() override {
    dunst.reset();
    AvecSiteDouble::TearDown();
  }

  // The banner's action named `action`, chosen in dunst's context menu.
  void choisir(const std::string& action) {
    ecrire(choix, action);
    ASSERT_TRUE(attendre([] { return affichees(1); }, 20s));
    EXPECT_EQ(std::system("dunstctl context"), 0);
  }
  std::string journal() const { return lire(donnees() / "journal.txt"); }

  fs::path suivi;
  fs::path projet;
  fs::path bureau_;
  fs::path choix;
  std::optional<Dunst> dunst;
};

TEST_F(ExportsGtk, UnMixDuBureauRangeEnvoyePublieEtAnnule) {
  if (!sous_dbus()) {
    EXPECT_TRUE(relancer_sous_dbus("ExportsGtk.UnMixDuBureauRangeEnvoyePublieEtAnnule"));
    return;
  }
  ProcessusLive live(racine);
  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-essai");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();
    ASSERT_TRUE(attendre([&] { return journal().find("export : guet des exports de Live") != std::string::npos; }, 20s));

    // Live writes its mixdown on the Desktop over two seconds.
    const fs::path mix = bureau_ / "Ballade (1).wav";
    for (int i = 0; i < 3; ++i) {
      std::ofstream(mix, std::ios::app) << std::string(4096, static_cast<char>('a' + i));
      if (i < 2) std::this_thread::sleep_for(1s);
    }
    const fs::path range = projet / "Ballade map.wav";
    ASSERT_TRUE(attendre([&] { return fs::exists(range) && !fs::exists(mix); }, 30s)) << journal();
    ASSERT_TRUE(attendre([&] { return affichees(1); }, 20s)) << journal();
    ASSERT_TRUE(attendre([&] { return service->base().lire("files").size() == 1; }, 20s));
    const auto fichier = service->base().lire("files")[0].value("id", "");
    EXPECT_EQ(service->base().lire("files")[0].value("name", ""), "Ballade map.wav");

    // "Publier": the publication screen of that file in the focused main window.
    choisir("Publier");
    const std::string adresse = fmt::format("{}/app/posts/new?file={}&project={}", site, fichier, BALLADE);
    EXPECT_TRUE(attendre([&] { return p.adresse() == adresse; }, 20s)) << p.adresse();
    EXPECT_TRUE(attendre([&] { return p.a_le_focus(); }, 20s));
    EXPECT_TRUE(attendre([&] { return evaluer_json(p, "return document.getElementById('fichier').textContent;") == fichier; },
                         20s));

    // "Annuler": the banner shown again from dunst's history, its other action.
    EXPECT_EQ(std::system("dunstctl history-pop"), 0);
    choisir("Annuler");
    EXPECT_TRUE(attendre([&] { return fs::exists(mix) && !fs::exists(range); }, 20s)) << journal();
    EXPECT_TRUE(attendre([&] { return service->appels("trash_file").size() == 1; }, 20s)) << journal();
    EXPECT_EQ(service->appels("trash_file")[0], (json{{"p_id", fichier}}));

    // A file id that a local program wrote into the registry reaches the
    // page as a query value, not as more of the address.
    app.etat_ou_nouveau<exports::ExportsAnnulables>().avec([&](exports::ExportsAnnulables& a) {
      a.exports["0e0e0000-0000-4000-8000-0000000000e9"] = {mix, range, BALLADE, "a&b#c"};
    });
    // As the banner's delegate calls it: on the main thread.
    app.bureau().executer_sur_principal([&] { exports::publier(app, "0e0e0000-0000-4000-8000-0000000000e9"); });
    EXPECT_TRUE(attendre([&] { return p.adresse() == fmt::format("{}/app/posts/new?file=a%26b%23c&project={}", site, BALLADE); },
                         20s))
        << p.adresse();
    EXPECT_TRUE(attendre([&] {
      return evaluer_json(p, "return [document.getElementById('fichier').textContent, "
                             "document.getElementById('projet').textContent];") == json::array({"a&b#c", BALLADE});
    }, 20s));
  });
}

}  // namespace
}  // namespace vrix::essai
