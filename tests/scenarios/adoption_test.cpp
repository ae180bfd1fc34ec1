// A project split out on the site from an old one, which is then emptied and
// deleted there: its folder, already here inside the old project's, is
// linked; the old folder's other items move up beside it and the old folder
// goes to the Trash; the arrangement's undo puts them back. And the download
// pass, which adopts first, goes on when adoption cannot.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "dossiers/adoption.hpp"
#include "dossiers/rangement.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/cle.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "service/suivi_mac.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/enfant.hpp"
#include "tests/passe_descente_essai.hpp"
#include "tests/rangement_essai.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string ORG = "0c0c0000-0000-4000-8000-00000000000a";
const std::string ALBUM = "0c0c0000-0000-4000-8000-0000000000a1";
const std::string SINGLE = "0c0c0000-0000-4000-8000-0000000000b1";
constexpr const char* SUIVI_DE_L_ENFANT = "VRIX_ESSAI_SUIVI";

// The pass in a process of its own, started through exec: the Trash of GLib
// reads the sandbox's folders once per process. What it checks of its own
// run (the result, the watch's pause while it moved) decides its status.
TEST(HistoireAdoptionEnfant, DISABLED_AdopteEtDissout) {
  const char* suivi = std::getenv(SUIVI_DE_L_ENFANT);
  ASSERT_NE(suivi, nullptr);
  auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
  auto* horloge = h.get();
  auto b = std::make_unique<plateforme::essai::BureauEssai>();
  auto* bureau = b.get();
  auto p = std::make_unique<essai::ProcessusEspion>();
  auto* espion = p.get();
  Appli::Options o;
  o.horloge = std::move(h);
  o.reglages = Reglages::lire();
  o.bureau = std::move(b);
  o.processus = std::move(p);
  o.fils = 2;
  o.fils_bloquants = 2;
  Appli app(std::move(o));
  app.gerer(config::Cle{});
  espion->app = &app;
  ASSERT_TRUE(essai::poser_session_de_l_enfant(*bureau));

  const auto debut = horloge->instant();
  auto f =
      asio::co_spawn(app.executeur(), adoption::adopter(app, ORG, fs::path(suivi), std::nullopt), asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  const auto r = f.get();
  if (r) {
    EXPECT_EQ(r->adoptes, std::set<std::string>{SINGLE});
    EXPECT_EQ(r->dissous, 1u);
    EXPECT_EQ(r->remontes, 2u);
  } else {
    ADD_FAILURE() << r.error();
  }
  // Each move looked at the programs while the watch held back for an hour.
  std::size_t pendant_l_heure = 0;
  for (const auto& vue : espion->vues()) {
    if (vue && *vue - debut >= suivi_mac::PAUSE_LONGUE) ++pendant_l_heure;
  }
  EXPECT_GE(pendant_l_heure, 2u);
  const auto fin = suivi_mac::pause(app);
  EXPECT_TRUE(fin && *fin - horloge->instant() <= suivi_mac::PAUSE_COURTE);
  registre::vider(app);
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

class HistoireAdoption : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
    suivi = maison / "Musique";
    fs::create_directories(suivi);
    fs::create_directories(donnees());
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }
  std::string k(const std::string& rel) { return (suivi / rel).string(); }

  fs::path suivi;
};

TEST_F(HistoireAdoption, UnProjetDetacheEstAdopteEtLAncienDossierDissous) {
  // The site: "Single" split out of "Album", which was then emptied and deleted.
  d->base().remplacer("projects",
                      json::array({
                          {{"id", ALBUM}, {"title", "Album"}, {"org_id", ORG}, {"deleted_at", "2026-01-01"}},
                          {{"id", SINGLE}, {"title", "Single"}, {"org_id", ORG}, {"deleted_at", nullptr}},
                      }));
  d->base().remplacer("project_folders", json::array());
  d->base().ajouter("files",
                    json::array({
                        {{"id", "s1"}, {"project_id", SINGLE}, {"name", "Single.als"}, {"deleted_at", nullptr}},
                        {{"id", "s2"}, {"project_id", SINGLE}, {"name", "voix.wav"}, {"deleted_at", nullptr}},
                    }));
  // This computer: everything still in the old project's folder.
  ecrire(suivi / "Album/Single/Single.als", "set");
  ecrire(suivi / "Album/Single/Audio/voix.wav", "voix");
  ecrire(suivi / "Album/pochette.png", "png");
  ecrire(suivi / "Album/.DS_Store", "");
  registre::Registre r;
  r.projets[k("Album")] = ALBUM;
  r.fichiers[k("Album/Single/Single.als")] = {"s1", ALBUM, 1, "", 3, 0, "poste"};
  r.fichiers[k("Album/Single/Audio/voix.wav")] = {"s2", ALBUM, 1, "", 4, 0, "poste"};
  ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));

  transmettre_aux_enfants(3600);
  definir(SUIVI_DE_L_ENFANT, suivi.string());
  const pid_t enfant = essai::relancer_essai("HistoireAdoptionEnfant.DISABLED_AdopteEtDissout");
  ASSERT_GE(enfant, 0);
  ASSERT_EQ(essai::attendre_un_enfant(enfant, 120s), 0) << journal_appli();

  // The linked folder moved up with the rest; the old one is in the Trash.
  EXPECT_EQ(lire(suivi / "Single/Single.als"), "set");
  EXPECT_EQ(lire(suivi / "Single/Audio/voix.wav"), "voix");
  EXPECT_EQ(lire(suivi / "pochette.png"), "png");
  EXPECT_FALSE(fs::exists(suivi / "Album"));
  const auto notes = essai::notes_de_corbeille(maison / ".local/share/Trash");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.begin()->second, k("Album"));
  const auto sur_disque = registre::analyser(lire(donnees() / registre::NOM_FICHIER));
  ASSERT_TRUE(sur_disque);
  EXPECT_EQ(sur_disque->projets, (std::map<std::string, std::string>{{k("Single"), SINGLE}}));
  EXPECT_EQ(sur_disque->fichiers.at(k("Single/Single.als")).projet, SINGLE);
  EXPECT_EQ(sur_disque->fichiers.at(k("Single/Audio/voix.wav")).projet, SINGLE);
  const std::string j = journal_appli();
  EXPECT_EQ(essai::compter(j, "adoption : « Single » relié à « " + k("Album/Single") + " » (par ses fichiers)\n"), 1u);
  EXPECT_EQ(essai::compter(j, "adoption : « " + k("Album") +
                                  " » dissous, 2 éléments remontés, le dossier vide est à la Corbeille\n"),
            1u);

  // Undone: the old folder made again, its items back in it.
  const auto defaits = rangement::annuler(*app);
  ASSERT_TRUE(defaits) << defaits.error();
  EXPECT_EQ(*defaits, 3u);
  EXPECT_EQ(lire(suivi / "Album/Single/Single.als"), "set");
  EXPECT_EQ(lire(suivi / "Album/Single/Audio/voix.wav"), "voix");
  EXPECT_EQ(lire(suivi / "Album/pochette.png"), "png");
  EXPECT_FALSE(fs::exists(suivi / "Single"));
  EXPECT_FALSE(fs::exists(suivi / "pochette.png"));
  EXPECT_EQ(registre::lire(*app)->projets.at(k("Album/Single")), SINGLE);
}

class DescenteAdoptante : public essai::PasseDescenteEssai {
 protected:
  void SetUp() override {
    PasseDescenteEssai::SetUp();
    essai::projet_du_site(*d, ORG, SINGLE, "Single", "Albums");
    essai::fichier_du_site(*d, SINGLE, "f00", "a.wav", "aaa");
  }
  Resultat<descente::BilanPasse> passer() { return PasseDescenteEssai::passer(ORG); }
};

// Adoption's first read refused: the pass says so and brings the files down.
TEST_F(DescenteAdoptante, UneAdoptionRefuseeNArretePasLaDescente) {
  adoption::installer_dans_le_miroir(*app);
  essai::double_service::Panne p;
  p.service = essai::double_service::Service::Rest;
  p.methode = "GET";
  p.chemin = "/rest/v1/projects";
  p.statuts = {500};
  p.fois = 1;
  d->ajouter_panne(p);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(suivi / "Albums/Single/a.wav"), "aaa");
  const std::string j = journal_appli();
  const auto reportee = j.find("descente : adoption reportée (");
  ASSERT_NE(reportee, std::string::npos) << j;
  EXPECT_LT(reportee, j.find(" dossier(s) à créer, "));
  // The first read the double saw was adoption's.
  const auto vues = d->journal();
  const auto premiere = std::ranges::find_if(vues, [](const auto& v) { return v.chemin.starts_with("/rest/v1/"); });
  ASSERT_NE(premiere, vues.end());
  EXPECT_NE(premiere->cible.find("instrus"), std::string::npos) << premiere->cible;
}

TEST_F(DescenteAdoptante, SansAdoptionInstalleeLaDescenteCommeAvant) {
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(suivi / "Albums/Single/a.wav"), "aaa");
  for (const auto& v : d->journal()) EXPECT_EQ(v.cible.find("instrus"), std::string::npos) << v.cible;
}

}  // namespace
}  // namespace vrix
