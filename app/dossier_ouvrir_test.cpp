/*
 * Calls the dossier_ouvrir command through the windows' bridge and checks the folders made on
 * disk, what the opener received, the journal and the sentence returned. The set-up fills the
 * service double with one organization, project, folder and booking, then starts the application
 * and signs it in. A second test checks that a call from an origin other than the local one is
 * refused before anything is created.
 */
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "app/commandes.hpp"
#include "noyau/appli.hpp"
#include "plateforme/pages_locales.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::main {
namespace {

using nlohmann::json;
namespace ds = essai::double_service;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string PROJET = "00000000-0000-4000-8000-000000000001";

// The whole application against the service double, signed in, its opener the platform double's.
class DossierOuvrir : public essai::Demarrage {
 protected:
  // The order matters: the double must run before its settings are read, the data must be in place
  // before the application starts, and the cookies need the main window, which exists only after
  // lancer().
  void SetUp() override {
    Demarrage::SetUp();
    ds::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<ds::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    reglages = d->reglages();
    // The session folder's name carries a local time: under UTC the booking of 13:00Z gives
    // "2025-03-07 13h00", which the test expects on any machine.
    definir("TZ", "UTC");
    ::tzset();
    son = racine / "Son";
    fs::create_directories(donnees());
    // Ties the organization to its folder on disk, so the project "Beat", which carries the same
    // org_id, lands in Son/Beat. The folder itself is not created here.
    ecrire(donnees() / "activites.json", json{{ORG, son.string()}}.dump());
    d->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Studio Nord"}}}));
    d->base().remplacer("projects", json::array({{{"id", PROJET}, {"title", "Beat"}, {"slug", "beat"},
                                                  {"org_id", ORG}, {"deleted_at", nullptr}}}));
    d->base().remplacer("file_folders", json::array({{{"id", "f1"}, {"project_id", PROJET}, {"name", "Stems"}}}));
    d->base().remplacer("bookings", json::array({{{"id", "b1"}, {"project_id", PROJET},
                                                  {"starts_at", "2025-03-07T13:00:00Z"}, {"annulee_le", nullptr}}}));
    lancer();
    // The double takes the time of the test's clock before it issues a session of 3600 seconds, so
    // both sides agree on its age.
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    auto s = d->session(essai::double_service::Utilisateur{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"},
                        3600);
    essai::poser_cookies(*bureau->fenetre("principale"), s.cookies);
  }
  // The base is torn down first, so the double outlives what the base still holds.
  void TearDown() override {
    Demarrage::TearDown();
    d.reset();
    ::tzset();
  }

  // Goes through the bridge as a page would, with the label and origin chosen by the test, and
  // returns the raw JSON text or the error.
  Resultat<std::string> appeler(const std::string& fenetre, const std::string& origine, const std::string& projet) {
    return bureau->invoquer(fenetre, origine, "dossier_ouvrir", json{{"projet", projet}}.dump());
  }

  std::unique_ptr<ds::DoubleService> d;
  fs::path son;
};

TEST_F(DossierOuvrir, LArbreEstCreePuisOuvertEtUnEchecDuFinderLeDit) {
  const std::string locale(plateforme::ORIGINE_LOCALE);
  const fs::path beat = son / "Beat";
  const auto premier = appeler("envois", locale, PROJET);
  // The command has no value to return, so success is the JSON text "null".
  EXPECT_EQ(premier, "null") << (premier ? *premier : premier.error());
  EXPECT_TRUE(fs::is_directory(beat / "Stems"));
  EXPECT_TRUE(fs::is_directory(beat / "Séances" / "2025-03-07 13h00"));
  // One opening, on the project's folder and not on its subfolders.
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{beat.string()});

  // Already there: nothing made, opened again.
  EXPECT_EQ(appeler("rendus", locale, PROJET), "null");
  EXPECT_EQ(ouvreur->ouverts().size(), 2u);

  // The opener's reason goes to the journal only; the caller gets a fixed sentence.
  ouvreur->echouer("aucune application pour inode/directory");
  EXPECT_EQ(appeler("envois", locale, PROJET),
            Resultat<std::string>(std::unexpected(std::string("Le Finder n'a pas pu l'ouvrir."))));
  ouvreur->echouer(std::nullopt);
  // The double records the failed attempt too, hence three.
  EXPECT_EQ(ouvreur->ouverts().size(), 3u);
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find("Finder : aucune application pour inode/directory\n"), std::string::npos) << journal;
  // The first call creates the tree; the later ones find it there and report 0 created.
  EXPECT_NE(journal.find("dossier « Beat » : 1 dossier(s), 1 séance(s) — 3 créé(s)"), std::string::npos);
  EXPECT_NE(journal.find("dossier « Beat » : 1 dossier(s), 1 séance(s) — 0 créé(s)"), std::string::npos);

  // The folder code's own sentence; nothing opened.
  EXPECT_EQ(appeler("envois", locale, "00000000-0000-4000-8000-000000000099"),
            Resultat<std::string>(std::unexpected(std::string("Ce projet n'est pas dans ta liste."))));
  // Still three: the unknown project is refused before the opener is reached.
  EXPECT_EQ(ouvreur->ouverts().size(), 3u);
}

TEST_F(DossierOuvrir, UneOrigineEtrangereEstRefusee) {
  const Resultat<std::string> refus = std::unexpected(std::string("Command dossier_ouvrir not allowed by ACL"));
  // The site's own origin is refused in the main window, and so is a foreign origin in a window
  // that may call the command from the local one.
  EXPECT_EQ(appeler("principale", app->reglages().site, PROJET), refus);
  EXPECT_EQ(appeler("envois", "https://ailleurs.example", PROJET), refus);
  // The set-up only wrote this folder's path, so its absence shows that the refusal came before
  // any folder was made.
  EXPECT_FALSE(fs::exists(son));
  EXPECT_TRUE(ouvreur->ouverts().empty());
}

}  // namespace
}  // namespace vrix::main
