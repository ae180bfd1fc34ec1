// A location as a file manager sees it: GTK's file chooser opened on the
// mounted location lists the sections, then a project's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "plateforme/linux/fournisseur/fuse/montages_fuse.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"
#include "plateforme/linux/sonde_gtk.hpp"
#include "service/cle.hpp"
#include "service/session_partagee.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/hote_extension.hpp"
#include "tests/montage_possible.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Noms = std::vector<std::string>;

// Mounts a location fed by the service double, opens the file chooser on its root and then on a
// project, and compares the names listed. The double's files, then the session and library
// documents in the container, must be in place before the host starts and adds the location. The
// test's own thread runs the desktop loop, while a second one opens, reads and answers the
// dialogs, then ends the loop.
class EmplacementGtk : public BacASable {};

TEST_F(EmplacementGtk, LeSelecteurDeFichiersMontreLesSectionsEtLesFichiersDUnProjet) {
  // An empty reason means that mounting is possible; otherwise the reason becomes the skip
  // message.
  if (auto pourquoi = montage_impossible(); !pourquoi.empty()) GTEST_SKIP() << pourquoi;
  double_service::Options od;
  od.dossier_certificats = racine / "certificats";
  double_service::DoubleService d(od);
  ASSERT_TRUE(d.demarrer());
  // Clears the tables before publishing, since the final check compares the project's whole list
  // with just the two names below.
  d.base().remplacer("file_folders", json::array());
  d.base().remplacer("files", json::array());
  d.base().remplacer("file_versions", json::array());
  d.publier_fichier("P1", "basse.wav", "basse");
  d.publier_fichier("P1", "voix.wav", "voix");

  auto b = plateforme::bureau_reel();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE((*b)->construire());
  // Taken before ownership moves into the application's options, after which b holds nothing. It
  // is usable only while the application lives.
  plateforme::Bureau* bureau = b->get();
  Appli::Options o;
  o.bureau = std::move(*b);
  o.reglages = d.reglages();
  o.fils = 2;
  o.fils_bloquants = 2;
  auto app = std::make_unique<Appli>(std::move(o));
  app->gerer(config::Cle{});
  d.regler_horloge(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto conteneur = extension::conteneur(*app);
  ASSERT_TRUE(conteneur);
  auto doc = fichiers::document_session(*app, d.cle_anon(),
                                        d.jeton({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600),
                                        app->reglages().reference);
  ASSERT_TRUE(doc);
  ecrire(*conteneur / "session.json", *doc);
  ecrire(*conteneur / "bibliotheque.json",
         bibliotheque_une_activite("org-gtk", "Mon Studio", json::array({projet_bibliotheque("P1", "Demo", "En cours")})));

  plateforme::essai::TypesContenuEssai types;
  auto h = options_hote_extension(*app, types, racine, maison);
  h.montages = plateforme::fournisseur::montages_fuse(h.journal);
  auto hote = plateforme::fournisseur::Hote::demarrer(std::move(h));
  ASSERT_TRUE(hote && *hote);
  ASSERT_EQ((*hote)->repondre(json{{"op", "ajouter"}, {"identifiant", "org-gtk"}, {"nom", "Mon Studio"}}.dump()),
            "{}");
  (*hote)->attendre_passes();
  const fs::path lieu = *plateforme::lieu_finder("Mon Studio", maison);
  const fs::path projet = lieu / "En cours" / "Demo";

  fs::create_directories(artefacts());
  Noms sections, fichiers_vus;
  std::thread fil;
  // What the chooser lists once it has filled its list with at least `n` rows.
  auto lister = [&](std::size_t n) {
    Noms vus;
    // The last list read is kept even when the wait times out, so the checks at the end report the
    // names that did appear. Sorting makes the comparison independent of the chooser's order.
    attendre([&] { return (vus = plateforme::sonde::noms_du_choix(*bureau)).size() >= n; }, 20s);
    std::ranges::sort(vus);
    return vus;
  };
  // Choosing holds its thread until the dialog is answered, so it gets one of its own while this
  // one watches and captures. The empty answer is sent even if no dialog was seen in time, and the
  // join keeps the next chooser from opening before this one has ended.
  auto ouvrir = [&](const fs::path& dossier, const std::string& capture, std::size_t n, Noms& vus) {
    std::thread choix([&] { (void)bureau->choisir({.titre = "Ouvrir", .depart = dossier}); });
    if (attendre([&] { return plateforme::sonde::dialogue(*bureau).has_value(); }, 20s)) {
      vus = lister(n);
      // Drawn before it is captured.
      std::this_thread::sleep_for(500ms);
      (void)std::system(fmt::format("import -window root '{}' 2>/dev/null", (artefacts() / capture).string()).c_str());
    }
    (void)plateforme::sonde::repondre_choix(*bureau, std::nullopt);
    choix.join();
  };
  // The start callback only launches the thread and returns, leaving the loop free to serve the
  // dialogs. The call ends once that thread has closed both choosers and asked for the exit.
  const auto code = bureau->executer(
      [&]() -> Resultat<void> {
        fil = std::thread([&] {
          ouvrir(lieu, "emplacement-sections.png", 6, sections);
          ouvrir(projet, "emplacement-projet.png", 2, fichiers_vus);
          bureau->sortir(0);
        });
        return {};
      },
      {});
  // Joined before the assertion below, which can leave the test early with the thread still
  // joinable. If the callback never ran, there is no thread to join.
  if (fil.joinable()) fil.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(sections.size(), 6u) << fmt::format("{}", fmt::join(sections, ", "));
  EXPECT_TRUE(std::ranges::find(sections, "En cours") != sections.end());
  EXPECT_EQ(fichiers_vus, (Noms{"basse.wav", "voix.wav"}));
  EXPECT_TRUE(fs::exists(artefacts() / "emplacement-projet.png"));
  // The host is destroyed first, which must unmount the location, and only then the application it
  // was set up from.
  hote->reset();
  EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
  app.reset();
}

}  // namespace
}  // namespace vrix::essai
