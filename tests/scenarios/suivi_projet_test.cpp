// A project linked to a folder here is followed as a new user lives it: each
// save goes up to the site once the batch settles, new sub-folders
// included; a mixdown of the project open in Live is left to the export
// watcher; folders the library uploads or catches up are followed too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "dossiers/bibliotheque.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/rattrapage.hpp"
#include "import/exports.hpp"
#include "logiciels/ouvrir.hpp"
#include "logiciels/suivi_projet.hpp"
#include "miroir/monter_projet.hpp"
#include "plateforme/processus.hpp"
#include "service/registre.hpp"
#include "service/telechargement.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/processus_live.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::ouvrir {
namespace {

using json = nlohmann::json;

const std::string ORG = "0a840000-0000-4000-8000-00000000000a";
const std::string REFRAIN = "0a840000-0000-4000-8000-000000000101";
const std::string COUPLET = "0a840000-0000-4000-8000-000000000102";
const std::string SET_PUBLIE = "0a840000-0000-4000-8000-000000000201";

class SuiviDuProjet : public essai::MiroirEssai {
 protected:
  // Live is a real process here: the export rules look for it by name.
  void completer(Appli::Options& o) override {
    MiroirEssai::completer(o);
    o.processus = plateforme::liste_processus_systeme();
  }
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
    refrain = projet(REFRAIN, "Refrain");
    couplet = projet(COUPLET, "Couplet");
    // Version 1 of the set is on the site and on record.
    ecrire(refrain / "Refrain.als", "set v1");
    dater(refrain / "Refrain.als", 1'600'000'000);
    essai::fichier_du_site(*d, REFRAIN, SET_PUBLIE, "Refrain.als", "set v1");
    registre::noter_fiche(*app, refrain / "Refrain.als",
                          registre::Fiche{.fichier = SET_PUBLIE, .projet = REFRAIN, .version = 1, .empreinte = "",
                                          .taille = 6, .modifie = 1'600'000'000, .origine = "poste"});
    registre::appliquer(*app);
    installer_monteur(*app, monter_projet);
    bibliotheque::installer_suivi(*app, lancer_suivi);
  }
  void TearDown() override {
    live.reset();
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  fs::path projet(const std::string& id, const std::string& titre) {
    essai::projet_du_site(*d, ORG, id, titre, "En cours");
    const auto dossier = maison / "VRIX" / "Nord" / "En cours" / titre;
    fs::create_directories(dossier);
    registre::relier(*app, dossier, id);
    bibliotheque::relier(*app, id, dossier);
    return dossier;
  }
  std::string suivi_de(const fs::path& dossier) const { return fmt::format("ouvrir : suivi de « {} »", dossier.string()); }
  bool suivi_pret(const fs::path& dossier) {
    return essai::attendre([&] { return fois(suivi_de(dossier)) == 1; });
  }
  // Written now, as the user saves it.
  void enregistrer(const fs::path& chemin, const std::string& contenu) {
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
  }
  std::string enregistre(const std::string& nom, int version) const {
    return fmt::format("ouvrir : « {} » enregistré, monté en version {}", nom, version);
  }
  // The clock moves while the follow thread and the uploads wait, until `ligne` is in the journal.
  bool jusqu_a(const std::string& ligne) {
    return derouler([&] { return fois(ligne) >= 1; });
  }
  json ligne_du_site(const std::string& id) {
    for (const auto& f : d->base().lire("files"))
      if (f.value("id", "") == id) return f;
    return json();
  }
  bool sur_le_site_nomme(const std::string& nom) {
    const auto noms = sur_le_site();
    return std::ranges::find(noms, nom) != noms.end();
  }
  std::size_t etats_emis() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(bureau->evenements_emis(), [](const auto& e) { return e.first == "vrix-bureau-etat"; }));
  }

  fs::path refrain;
  fs::path couplet;
  std::unique_ptr<essai::ProcessusLive> live;
};

// The story: the project is followed; the user saves the set, then bounces
// a take into a new folder; then, with the project open in Live, she
// exports a mixdown beside the set and writes lyrics. The set becomes
// version 2, the take and the lyrics go up, the mixdown does not; a sound
// just downloaded and a mix put in Exports go up.
TEST_F(SuiviDuProjet, ChaqueEnregistrementMonteSaufLeMixDeLive) {
  lancer_suivi(*app, REFRAIN, refrain);
  ASSERT_TRUE(suivi_pret(refrain));

  enregistrer(refrain / "Refrain.als", "set v2, plus long");
  ASSERT_TRUE(jusqu_a(enregistre("Refrain.als", 2))) << journal_appli();
  EXPECT_EQ(ligne_du_site(SET_PUBLIE).value("current_version", 0), 2);
  EXPECT_GE(etats_emis(), 1u);

  enregistrer(refrain / "Bounces" / "Take.wav", "prise");
  ASSERT_TRUE(jusqu_a(enregistre("Take.wav", 1))) << journal_appli();
  EXPECT_TRUE(sur_le_site_nomme("Take.wav"));

  ecrire(maison / "Library/Preferences/Ableton/Live 12.0/Log.txt",
         fmt::format("2026-12-18T08:00:00: info: Loading document \"{}\"\n", (refrain / "Refrain.als").string()));
  live = std::make_unique<essai::ProcessusLive>(racine);
  ASSERT_TRUE(essai::attendre([&] {
    const auto liste = app->processus().processus();
    return liste && std::ranges::any_of(*liste, [](const auto& p) { return p.nom == "Live"; });
  }));
  // The open project is asked again once its last answer, from before Live, is stale.
  horloge->avancer(exports::FRAICHEUR_PROJET_OUVERT);
  enregistrer(refrain / "Refrain.wav", "mix");
  // Sent after the mixdown would have been: the batch goes in name order.
  enregistrer(refrain / "Texte.txt", "à refaire");
  ASSERT_TRUE(jusqu_a(enregistre("Texte.txt", 1))) << journal_appli();
  EXPECT_EQ(fois("« Refrain.wav »"), 0u) << journal_appli();
  EXPECT_FALSE(sur_le_site_nomme("Refrain.wav"));

  // The same kind of file goes up when a download brought it a moment ago,
  // or when it is saved into the project's Exports folder.
  activite::noter_descendu(*app, refrain / "Refrain 2.wav");
  enregistrer(refrain / "Refrain 2.wav", "descendu");
  enregistrer(refrain / "Exports" / "Refrain.wav", "rangé");
  ASSERT_TRUE(jusqu_a(enregistre("Refrain 2.wav", 1))) << journal_appli();
  ASSERT_TRUE(jusqu_a(enregistre("Refrain.wav", 1))) << journal_appli();
  EXPECT_TRUE(sur_le_site_nomme("Refrain.wav"));
}

// What the library uploads and what it catches up at launch is followed
// afterwards: a later save in either folder goes up.
TEST_F(SuiviDuProjet, LaBibliothequeLanceLeSuivi) {
  mener(bibliotheque::monter_le_dossier(*app, REFRAIN, refrain));
  ASSERT_TRUE(suivi_pret(refrain));
  enregistrer(couplet / "Couplet.als", "couplet");
  mener(bibliotheque::rattraper(*app, couplet, COUPLET));
  ASSERT_TRUE(suivi_pret(couplet));

  enregistrer(refrain / "Pont.als", "pont");
  enregistrer(couplet / "Voix.wav", "voix");
  ASSERT_TRUE(jusqu_a(enregistre("Pont.als", 1))) << journal_appli();
  ASSERT_TRUE(jusqu_a(enregistre("Voix.wav", 1))) << journal_appli();
  EXPECT_TRUE(sur_le_site_nomme("Pont.als"));
  EXPECT_TRUE(sur_le_site_nomme("Voix.wav"));
}

// A folder that is not there cannot be watched: the thread ends without a
// word, and the project is not followed again in this run, even at a
// folder that exists.
TEST_F(SuiviDuProjet, UnDossierAbsentNEstPasSuivi) {
  lancer_suivi(*app, REFRAIN, maison / "VRIX" / "Nord" / "En cours" / "Absent");
  lancer_suivi(*app, REFRAIN, refrain);
  // A project followed meanwhile shows the threads have had their turn.
  lancer_suivi(*app, COUPLET, couplet);
  ASSERT_TRUE(suivi_pret(couplet));
  enregistrer(refrain / "Pont.als", "pont");
  enregistrer(couplet / "Couplet.als", "couplet");
  ASSERT_TRUE(jusqu_a(enregistre("Couplet.als", 1))) << journal_appli();
  ASSERT_TRUE(derouler([&] { return secondes() >= 20; }));
  EXPECT_EQ(fois("ouvrir : suivi de"), 1u) << journal_appli();
  EXPECT_EQ(fois("« Pont.als »"), 0u);
  EXPECT_EQ(app->etat_ou_nouveau<SuivisLances>().copie().projets, (std::vector<std::string>{REFRAIN, COUPLET}));
}

}  // namespace
}  // namespace vrix::ouvrir
