// A Live project dropped into the Finder location: the sounds its sets take
// from outside come into "Samples/Imported" first, the journal tells how
// many, then the folder goes up to its project.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "import/depose.hpp"
#include "service/registre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::depose {
namespace {

// Each test writes a Live set pointing at chosen sounds, runs copier_sons on the project folder,
// then reads the result from the journal and the disk. SetUp puts the project on the double
// service first, under the id that copier_sons receives. TearDown also fails the test if
// essai::tenues finds anything in the journal.
const std::string ORG = "0d5e0000-0000-4000-8000-00000000000a";
const std::string MORCEAU = "0d5e0000-0000-4000-8000-000000000101";

class SonsDuDepot : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
    essai::projet_du_site(*d, ORG, MORCEAU, "Morceau", "En cours");
    projet = racine / "Bib/Morceau";
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }
  // Writes the set as gzipped XML with one FileRef per sound. Paths go in unescaped, so a test
  // path must not hold an ampersand or a double quote.
  void set(const std::vector<fs::path>& sons) {
    std::string xml = "<Ableton><LiveSet>";
    for (const auto& s : sons) xml += "<FileRef><Path Value=\"" + s.string() + "\" /></FileRef>";
    ecrire(projet / "Morceau.als", essai::gzip(xml + "</LiveSet></Ableton>"));
  }
  bool monte(std::string_view nom) const {
    return journal_appli().find(fmt::format("ouvrir : « {} » enregistré", nom)) != std::string::npos;
  }

  fs::path projet;
};

TEST_F(SonsDuDepot, TousLesSonsDedansRienNEstDitEtLeProjetMonte) {
  ecrire(projet / "Samples/kick.wav", "kick");
  set({projet / "Samples/kick.wav"});
  mener(copier_sons(*app, projet, MORCEAU));
  EXPECT_EQ(fois("dépôt du Finder"), 0u) << journal_appli();
  // With nothing to bring in, not even the empty folder is made.
  EXPECT_FALSE(fs::exists(projet / "Samples/Imported"));
  EXPECT_TRUE(monte("Morceau.als")) << journal_appli();
  EXPECT_TRUE(monte("kick.wav")) << journal_appli();
}

TEST_F(SonsDuDepot, LesSonsDuDehorsEntrentAvantLaMontee) {
  const fs::path loin = racine / "Ailleurs/loin.wav";
  const fs::path nuage_son = racine / "Ailleurs/au nuage.wav";
  ecrire(loin, "loin");
  ecrire(nuage_son, "n");
  // The file is on disk but marked as being in the cloud: of the two references, one is copied and
  // one is only counted as left.
  nuage->marquer(nuage_son);
  set({loin, nuage_son});
  mener(copier_sons(*app, projet, MORCEAU));
  EXPECT_EQ(fois(fmt::format("dépôt du Finder : « {} » : 1 son(s) pris hors du projet copiés dans Samples/Imported, "
                             "1 au nuage d'iCloud laissés (pas téléchargés)",
                             projet.string())),
            1u)
      << journal_appli();
  EXPECT_EQ(lire(projet / "Samples/Imported/loin.wav"), "loin");
  // The copy itself goes up, which shows it was in place before the folder was read for sending.
  EXPECT_TRUE(monte("loin.wav")) << journal_appli();
  EXPECT_TRUE(monte("Morceau.als"));
}

}  // namespace
}  // namespace vrix::depose
