// Two computers on one project: another holds its lock in REAPER when this
// one opens it. A banner says who holds it, and each save goes up as a dated
// copy beside the site's file, which keeps its version.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "miroir/monter_projet.hpp"
#include "pont/bannieres.hpp"
#include "tests/garde_verrous.hpp"

namespace vrix {
namespace {

using essai::PROJET_ENVOI;
using json = nlohmann::json;

class DeuxPostes : public essai::GardeVerrousEssai {};

TEST_F(DeuxPostes, OuvertAilleursUneBanniereEtChaqueSauvegardeEnCopie) {
  const auto refrain_du_site = d->publier_fichier(PROJET_ENVOI, "Refrain.als", "refrain v1");
  const auto refrain = fichier("Chanson/Refrain.als", "refrain v1");
  ASSERT_EQ(mener(ouvrir::monter_projet(*app, PROJET_ENVOI, projet, {refrain})), 1u);

  // Inside the bundle: banners go to the notification centre.
  app->gerer(bannieres::Paquet{racine / "Vrix.app"});
  d->tenir_verrou(PROJET_ENVOI, "Studio B", "Reaper");
  ouvrir_dans_reaper();
  tour();
  ASSERT_TRUE(verrou::est_perdu(PROJET_ENVOI));
  ASSERT_TRUE(essai::attendre([&] { return !bureau->notifications().empty(); }));
  const auto n = bureau->notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].titre, "« Chanson » est déjà ouvert");
  EXPECT_TRUE(std::regex_match(n[0].corps, std::regex("Ouvert par Studio B dans Reaper depuis [0-9]{2} h [0-9]{2}\\. "
                                                      "Ce que tu enregistres ici montera en copie à côté, "
                                                      "jamais par-dessus\\.")))
      << n[0].corps;

  // Two saves, each handed to the upload as the follow task does.
  for (const std::string contenu : {"refrain v2", "refrain v3"}) {
    horloge->avancer(std::chrono::minutes(1));
    ecrire(refrain, contenu);
    EXPECT_EQ(mener(ouvrir::monter_projet(*app, PROJET_ENVOI, projet, {refrain})), 1u);
  }
  tour();
  // Still open here and held there: no second banner, no new take.
  EXPECT_EQ(bureau->notifications().size(), 1u);
  EXPECT_EQ(methodes(), std::vector<std::string>{"POST"});

  std::vector<std::string> copies;
  for (const auto& f : d->base().lire("files")) {
    const std::string nom = f.value("name", "");
    if (f.value("id", "") == refrain_du_site) {
      EXPECT_EQ(nom, "Refrain.als");
      EXPECT_EQ(f.value("current_version", 0), 1);
    } else {
      copies.push_back(nom);
    }
  }
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& c : copies) {
    EXPECT_TRUE(c.starts_with("Refrain (copie Studio A ")) << c;
    EXPECT_TRUE(c.ends_with(").als")) << c;
  }
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_EQ(fois("(projet ouvert ailleurs)"), 2u);
}

}  // namespace
}  // namespace vrix
