/*
 * Runs the one-time repair on small folder trees and checks its three traces: the information
 * folders, the marker and the journal. The fixture records followed folders and the studio's as
 * the application stores them, so the repair finds them by its usual path. Between them the tests
 * cover a marker already there, nothing to repair, and a full run followed by a second one.
 */
#include "logiciels/infos_ableton.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "miroir/etat.hpp"
#include "service/ableton.hpp"
#include "service/studio.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::logiciels {
namespace {

using nlohmann::json;

class ReparationInfos : public essai::AppliEssai {
 protected:
  void suivre(const std::string& org, const fs::path& dossier) {
    miroir::Etat e;
    e.org = org;
    e.racine = dossier.string();
    e.actif = true;
    miroir::ecrire_etat(*app, e);
  }
  // Goes through the application's own path and text for the studio's configuration, so the repair
  // reads it as a real one.
  void studio(const fs::path& dossier) {
    studio::Config c;
    c.racine = dossier.string();
    ecrire(*studio::chemin_config(*app), studio::texte_config(c));
  }
  fs::path marqueur() const { return donnees() / MARQUEUR_INFOS_ABLETON; }
  // Empty when nothing was logged yet, so a search in it finds nothing instead of failing on an
  // absent file.
  std::string journal() const {
    const fs::path j = donnees() / "journal.txt";
    return fs::exists(j) ? lire(j) : std::string();
  }
  static std::size_t occurrences(const std::string& texte, const std::string& motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
    return n;
  }
};

TEST_F(ReparationInfos, MarqueurPresentRienNEstFait) {
  suivre("0e0e0000-0000-4000-8000-0000000000a1", maison / "Musique");
  ecrire(maison / "Musique" / "Chanson" / "Chanson.als", "x");
  // Not even JSON: the presence of the marker is enough to stop the repair.
  ecrire(marqueur(), "ancien");

  reparer_infos_ableton(*app);
  EXPECT_EQ(lire(marqueur()), "ancien");
  EXPECT_FALSE(fs::exists(maison / "Musique" / "Chanson" / ableton::NOM_INFOS));
  EXPECT_EQ(journal().find("projets Ableton"), std::string::npos);
}

TEST_F(ReparationInfos, SansProjetLiveUnMarqueurVideEtLeCompteZero) {
  suivre("0e0e0000-0000-4000-8000-0000000000a1", maison / "Musique");
  ecrire(maison / "Musique" / "notes.txt", "x");

  reparer_infos_ableton(*app);
  // The marker is written even with nothing to repair, otherwise the folders would be walked again
  // at the next run.
  EXPECT_EQ(lire(marqueur()), R"({"reparés":[]})");
  EXPECT_NE(journal().find("projets Ableton : 0 dossier(s) sans « Ableton Project Info » réparés\n"),
            std::string::npos)
      << journal();
}

// Both followed folders in the states' order, then the studio's; a project
// that already has the information is neither touched nor listed.
TEST_F(ReparationInfos, DeuxDossiersSuivisEtLeStudioPuisPlusJamais) {
  const fs::path a = maison / "Activite A";
  const fs::path b = maison / "Activite B";
  const fs::path s = maison / "Studio";
  suivre("0e0e0000-0000-4000-8000-0000000000a1", a);
  suivre("0e0e0000-0000-4000-8000-0000000000b2", b);
  studio(s);
  ecrire(a / "Beat" / "Beat.als", "x");
  ecrire(a / "Vieux" / "Vieux.als", "x");
  // The folder exists without the usual file in it. That counts as having the information, so
  // nothing may be added.
  ecrire(a / "Vieux" / ableton::NOM_INFOS / "Autre.cfg", "garde");
  // The project is the folder that holds the set, here three levels down, and not the folders
  // above it.
  ecrire(b / "Albums" / "Titre" / "Titre Project" / "Titre.als", "x");
  ecrire(s / "Artiste" / "Demo.als", "x");

  reparer_infos_ableton(*app);
  // Also the order in which the marker must list them.
  const std::vector<fs::path> poses = {a / "Beat", b / "Albums" / "Titre" / "Titre Project", s / "Artiste"};
  json attendu = json::array();
  for (const auto& p : poses) {
    EXPECT_EQ(fs::file_size(p / ableton::NOM_INFOS / ableton::NOM_CFG), ableton::contenu_cfg().size()) << p;
    attendu.push_back(p.string());
  }
  EXPECT_EQ(json::parse(lire(marqueur())), json({{"reparés", attendu}}));
  EXPECT_FALSE(fs::exists(a / "Vieux" / ableton::NOM_INFOS / ableton::NOM_CFG));
  EXPECT_EQ(occurrences(journal(), "projets Ableton : 3 dossier(s) sans « Ableton Project Info » réparés\n"), 1u);

  // A project added since is left for good: the repair runs once.
  ecrire(a / "Nouveau" / "Nouveau.als", "x");
  const std::string marque = lire(marqueur());
  reparer_infos_ableton(*app);
  EXPECT_FALSE(fs::exists(a / "Nouveau" / ableton::NOM_INFOS));
  EXPECT_EQ(lire(marqueur()), marque);
  EXPECT_EQ(occurrences(journal(), "projets Ableton"), 1u);
}

}  // namespace
}  // namespace vrix::logiciels
