// A mix exported from Live while the project "Ballade" is open: filed into
// the project under its numbered name, sent once, announced to the page and
// by a banner whose "Annuler" puts it back and trashes the site's copy and
// whose "Publier" opens the site's publication page.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/texte.hpp"
#include "dossiers/suivi_mac_veille.hpp"
#include "import/exports.hpp"
#include "plateforme/renommer.hpp"
#include "pont/bannieres.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"
#include "service/telechargement.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/tenues.hpp"
#include "tests/site_descente.hpp"

namespace vrix::exports {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string ORG = "0e0e0000-0000-4000-8000-0000000000c1";
const std::string BALLADE = "0e0e0000-0000-4000-8000-0000000000c2";

class ExportDeMix : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    suivi = maison / "Musique";
    projet = suivi / "Ballade";
    bureau_ = maison / "Desktop";
    fs::create_directories(projet);
    fs::create_directories(bureau_);
    suivre(ORG, suivi);
    essai::projet_du_site(*d, ORG, BALLADE, "Ballade", "En cours");
    registre::relier(*app, projet, BALLADE);
    registre::appliquer(*app);
    live_ouvre(projet / "Ballade.als");
    app->gerer(bannieres::Paquet{racine / "Vrix.app"});
    installer_actions(*app);
    installer_ouverture(*app, [this](Appli&, const std::string& adresse) { ouvertes.push_back(adresse); });
  }
  void TearDown() override {
    plateforme::intercepter_renommages({});
    // Every file operation of a filing or an undo runs off the runtime's workers.
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  void live_ouvre(const fs::path& set) {
    const fs::path dossier = maison / "Library/Preferences/Ableton/Live 12.0";
    fs::create_directories(dossier);
    std::ofstream(dossier / "Log.txt") << "2026-12-17T08:00:00: info: Loading document \"" << set.string() << "\"\n";
    liste_processus->poser_processus(std::vector<plateforme::ProcessusNomme>{{"13", "Live"}});
  }
  fs::path exporter(const std::string& nom, const std::string& contenu = "RIFF mixdown") {
    ecrire(bureau_ / nom, contenu);
    return bureau_ / nom;
  }
  void ranger_(const fs::path& chemin) { mener(ranger(*app, chemin)); }
  void annuler_(const std::string& cle) { mener(annuler(*app, cle)); }

  std::map<std::string, ExportAnnulable> annulables() {
    return app->etat_ou_nouveau<ExportsAnnulables>().copie().exports;
  }
  std::pair<std::string, ExportAnnulable> seul_annulable() {
    auto a = annulables();
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return {};
    return *a.begin();
  }
  std::vector<json> evenements() const {
    std::vector<json> e;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == EVENEMENT_EXPORT) e.push_back(json::parse(charge));
    }
    return e;
  }
  std::size_t lignes(std::string_view morceau) const { return essai::occurrences(journal_appli(), morceau); }
  std::optional<registre::Fiche> fiche(const fs::path& chemin) {
    registre::appliquer(*app);
    const auto r = registre::lire(*app);
    auto it = r->fichiers.find(registre::cle_du_chemin(chemin));
    if (it == r->fichiers.end()) return std::nullopt;
    return it->second;
  }
  void import_coupe() {
    app->etat_ou_nouveau<reglages::Reglages>().avec([](reglages::Reglages& r) {
      if (!r.projets) r.projets.emplace();
      (*r.projets)[BALLADE].import_auto = false;
    });
  }
  // The one coroutine under test waits on the clock (the registry's writer is a thread).
  bool en_pause() {
    return essai::attendre([&] { return horloge->coroutines_en_attente() == 1; });
  }
  bool rien_en_cours() { return app->etat_ou_nouveau<ExportsEnCours>().copie().chemins.empty(); }
  // The user answers the last banner; the answer comes back on the main thread.
  void repondre(const std::string& action) {
    const auto n = bureau->notifications().size();
    ASSERT_GT(n, 0u);
    bureau->servir_pendant([&] {
      bureau->repondre_notification(n - 1, action);
      bureau->executer_sur_principal([] {});
    });
  }

  fs::path suivi;
  fs::path projet;
  fs::path bureau_;
  std::vector<std::string> ouvertes;
};

TEST_F(ExportDeMix, RangeEnvoyeAnnonceAnnulePuisPlusAnnulable) {
  const auto mix = exporter("Ballade (1).wav");
  ranger_(mix);
  const auto range = projet / "Ballade map.wav";
  EXPECT_FALSE(fs::exists(mix));
  ASSERT_TRUE(fs::exists(range));
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Ballade map.wav"});
  EXPECT_EQ(lignes(fmt::format("export : « {} » pris, à « {} »", mix.string(), range.string())), 1u);
  // Only the new place stays held a while, for the watch that sees it appear.
  EXPECT_FALSE(en_cours(*app, mix));
  ASSERT_TRUE(derouler([&] { return rien_en_cours(); }));

  const auto f = fiche(range);
  ASSERT_TRUE(f);
  const auto [cle, entree] = seul_annulable();
  EXPECT_TRUE(texte::est_uuid(cle)) << cle;
  EXPECT_EQ(cle, texte::minuscules(cle));
  EXPECT_EQ(entree, (ExportAnnulable{mix, range, BALLADE, f->fichier}));
  ASSERT_EQ(evenements().size(), 1u);
  EXPECT_EQ(evenements()[0], (json{{"projet", BALLADE}, {"fichier", f->fichier}, {"nom", "Ballade map.wav"}}));

  auto n = bureau->notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].titre, "Ballade map.wav ajouté à Ballade");
  EXPECT_EQ(n[0].corps, "Envoyé sur VRIX.");
  using Actions = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(n[0].actions, (Actions{{"publier", "Publier"}, {"annuler", "Annuler"}}));

  // "Publier" through the banner, twice: the entry stays.
  repondre("publier");
  repondre("publier");
  const auto adresse = fmt::format("{}/app/posts/new?file={}&project={}", app->reglages().site, f->fichier, BALLADE);
  EXPECT_EQ(ouvertes, (std::vector<std::string>{adresse, adresse}));
  EXPECT_EQ(lignes(fmt::format("export : « Publier » ouvre l'écran de publication pour le fichier {}", f->fichier)),
            2u);

  // "Annuler" through the banner starts the undo as a task.
  repondre("annuler");
  ASSERT_TRUE(derouler([&] { return lignes("export annulé") > 0; }));
  EXPECT_TRUE(fs::exists(mix));
  EXPECT_FALSE(fs::exists(range));
  EXPECT_FALSE(fiche(range));
  ASSERT_EQ(d->appels("trash_file").size(), 1u);
  EXPECT_EQ(d->appels("trash_file")[0], (json{{"p_id", f->fichier}}));
  EXPECT_EQ(lignes(fmt::format("export annulé : « {} » revenu en « {} »", range.string(), mix.string())), 1u);
  ASSERT_EQ(evenements().size(), 2u);
  EXPECT_EQ(evenements()[1],
            (json{{"projet", BALLADE}, {"fichier", f->fichier}, {"nom", "Ballade (1).wav"}, {"annule", true}}));
  // The place moved back to leaves the watch's way after its 10 s.
  ASSERT_TRUE(derouler([&] { return !en_cours(*app, mix); }));

  // A second undo and a "Publier" after the undo: nothing moves.
  annuler_(cle);
  EXPECT_EQ(lignes("export : annulation impossible (Cet export n'est plus annulable.)"), 1u);
  publier(*app, cle);
  EXPECT_EQ(ouvertes.size(), 2u);
  EXPECT_TRUE(fs::exists(mix));
  EXPECT_EQ(d->appels("trash_file").size(), 1u);
  EXPECT_EQ(evenements().size(), 2u);
}

TEST_F(ExportDeMix, ImportCoupeRangeSansEnvoiNiAnnonce) {
  import_coupe();
  const auto mix = exporter("Ballade (1).wav");
  ranger_(mix);
  const auto range = projet / "Ballade map.wav";
  EXPECT_TRUE(fs::exists(range));
  EXPECT_FALSE(fs::exists(mix));
  EXPECT_EQ(lignes(fmt::format("export : « {} » laissé sur le Mac, importation automatique coupée pour ce projet",
                               range.string())),
            1u);
  EXPECT_TRUE(sur_le_site().empty());
  EXPECT_TRUE(evenements().empty());
  EXPECT_TRUE(bureau->notifications().empty());
  EXPECT_TRUE(annulables().empty());
  EXPECT_FALSE(en_cours(*app, mix));
}

// Without a session the upload answers 0: filed all the same, not on the site.
TEST_F(ExportDeMix, EnvoiAZeroPasEncoreSurVrixPublierNeFaitQueNoter) {
  deconnecter();
  const auto mix = exporter("Ballade (1).wav");
  ranger_(mix);
  const auto range = projet / "Ballade map.wav";
  EXPECT_TRUE(fs::exists(range));
  EXPECT_EQ(lignes(fmt::format("export : « {} » rangé, pas encore sur VRIX", range.string())), 1u);
  ASSERT_EQ(evenements().size(), 1u);
  EXPECT_EQ(evenements()[0], (json{{"projet", BALLADE}, {"fichier", nullptr}, {"nom", "Ballade map.wav"}}));
  ASSERT_EQ(bureau->notifications().size(), 1u);
  EXPECT_EQ(bureau->notifications()[0].corps, "Pas encore sur VRIX.");

  const auto [cle, entree] = seul_annulable();
  EXPECT_EQ(entree.fichier, std::nullopt);
  publier(*app, cle);
  EXPECT_TRUE(ouvertes.empty());
  EXPECT_EQ(lignes("export : « Publier » avant la fin de l'envoi, rien à ouvrir encore"), 1u);

  // Without a registry record no trash_file; the event still goes.
  annuler_(cle);
  EXPECT_TRUE(fs::exists(mix));
  EXPECT_TRUE(d->appels("trash_file").empty());
  ASSERT_EQ(evenements().size(), 2u);
  EXPECT_EQ(evenements()[1],
            (json{{"projet", BALLADE}, {"fichier", nullptr}, {"nom", "Ballade (1).wav"}, {"annule", true}}));
}

TEST_F(ExportDeMix, NomsPrisAuChoixAuDeplacementEtAuRetour) {
  // The name chosen is taken between the choice and the move: the next one.
  bool une_fois = true;
  plateforme::intercepter_renommages([&](const fs::path&, const fs::path& vers) {
    if (une_fois && vers == projet / "Ballade map.wav") {
      une_fois = false;
      ecrire(vers, "arrivé entre-temps");
    }
    return std::error_code();
  });
  const auto mix = exporter("Ballade (1).wav");
  ranger_(mix);
  const auto range = projet / "Ballade map (2).wav";
  ASSERT_TRUE(fs::exists(range));
  EXPECT_EQ(lire(projet / "Ballade map.wav"), "arrivé entre-temps");
  EXPECT_EQ(lire(range), "RIFF mixdown");
  EXPECT_FALSE(en_cours(*app, mix));
  EXPECT_FALSE(en_cours(*app, projet / "Ballade map.wav"));

  // Its first place taken since: back beside it.
  const auto [cle, entree] = seul_annulable();
  ecrire(mix, "un autre export");
  annuler_(cle);
  EXPECT_EQ(lire(bureau_ / "Ballade (1) (2).wav"), "RIFF mixdown");
  EXPECT_EQ(lire(mix), "un autre export");
  EXPECT_EQ(evenements().back().at("nom"), "Ballade (1) (2).wav");
}

TEST_F(ExportDeMix, DejaDansLeProjetResteEnPlaceEtLAnnulationJetteQuandMeme) {
  fs::create_directories(projet / "Bounces");
  ecrire(projet / "Bounces" / "prise.wav", "prise");
  ranger_(projet / "Bounces" / "prise.wav");
  EXPECT_EQ(lignes(fmt::format("export : « {} » pris, déjà à sa place", (projet / "Bounces" / "prise.wav").string())),
            1u);
  const auto [cle, entree] = seul_annulable();
  EXPECT_EQ(entree.origine, entree.destination);
  ASSERT_TRUE(entree.fichier);
  annuler_(cle);
  EXPECT_TRUE(fs::exists(projet / "Bounces" / "prise.wav"));
  EXPECT_EQ(d->appels("trash_file").size(), 1u);
  EXPECT_FALSE(fiche(projet / "Bounces" / "prise.wav"));
}

TEST_F(ExportDeMix, CorbeilleEnPanneApresLeRetour) {
  const auto mix = exporter("Ballade (1).wav");
  ranger_(mix);
  const auto [cle, entree] = seul_annulable();
  d->reponse_procedure("trash_file", 500, json{{"message", "panne"}});
  annuler_(cle);
  EXPECT_TRUE(fs::exists(mix));
  EXPECT_EQ(lignes("export : annulation impossible ("), 1u);
  EXPECT_EQ(lignes("export annulé"), 0u);
  EXPECT_EQ(evenements().size(), 1u);
}

TEST_F(ExportDeMix, UneCleForgeeNeChangeRien) {
  const auto mix = exporter("Ballade (1).wav");
  ranger_(mix);
  const auto avant = annulables();
  annuler_("0e0e0000-0000-4000-8000-0000000000ff");
  publier(*app, "0e0e0000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(annulables(), avant);
  EXPECT_TRUE(fs::exists(projet / "Ballade map.wav"));
  EXPECT_TRUE(ouvertes.empty());
  EXPECT_TRUE(d->appels("trash_file").empty());
  EXPECT_EQ(lignes("export : annulation impossible (Cet export n'est plus annulable.)"), 1u);
}

// The size must hold for three examinations a second apart after it last changed.
TEST_F(ExportDeMix, UnFichierQuiGrossitAttendTroisExamensInchanges) {
  const auto mix = exporter("Ballade (1).wav", "R");
  auto fin = asio::co_spawn(app->executeur(), ranger(*app, mix), asio::use_future);
  auto attendre_sommeil = [&] { ASSERT_TRUE(en_pause()); };
  for (int i = 0; i < 5; ++i) {
    attendre_sommeil();
    std::ofstream(mix, std::ios::app) << "IFF";
    horloge->avancer(1s);
  }
  // The examination after the last growth, then two unchanged ones: not yet.
  for (int i = 0; i < 3; ++i) {
    attendre_sommeil();
    EXPECT_TRUE(fs::exists(mix)) << i;
    horloge->avancer(1s);
  }
  ASSERT_TRUE(derouler([&] { return fin.wait_for(0s) == std::future_status::ready; }));
  fin.get();
  EXPECT_FALSE(fs::exists(mix));
  EXPECT_EQ(lire(projet / "Ballade map.wav").size(), 16u);
}

TEST_F(ExportDeMix, UnRetourResteDixSecondesEnCours) {
  const auto revenu = bureau_ / "Ballade (1).wav";
  app->etat_ou_nouveau<ExportsEnCours>().avec([&](ExportsEnCours& e) { e.chemins.push_back(revenu); });
  auto fin = asio::co_spawn(app->executeur(), oublier_retour(*app, revenu), asio::use_future);
  ASSERT_TRUE(en_pause());
  horloge->avancer(9s);
  EXPECT_TRUE(en_cours(*app, revenu));
  horloge->avancer(1s);
  ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(rien_en_cours());
}

TEST_F(ExportDeMix, UnCheminDejaEnCoursOuDisparuNeFaitRien) {
  const auto mix = exporter("Ballade (1).wav");
  app->etat_ou_nouveau<ExportsEnCours>().avec([&](ExportsEnCours& e) { e.chemins.push_back(mix); });
  ranger_(mix);
  EXPECT_TRUE(fs::exists(mix));
  retirer_en_cours(*app, bureau_ / "./Ballade (1).wav");
  EXPECT_TRUE(rien_en_cours());

  auto fin = asio::co_spawn(app->executeur(), ranger(*app, mix), asio::use_future);
  ASSERT_TRUE(en_pause());
  fs::remove(mix);
  ASSERT_TRUE(derouler([&] { return fin.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(rien_en_cours());
  EXPECT_TRUE(evenements().empty());
  EXPECT_EQ(lignes("export :"), 0u);
}

// The exports thread over real inotify: the Desktop and the followed folder
// watched, each new export filed once.
class GuetDesExports : public ExportDeMix {
 protected:
  void SetUp() override {
    ExportDeMix::SetUp();
    fil_ = std::thread([this] {
      OptionsGuet o;
      o.hors_tour = [this](const std::function<void()>& attente) {
        attente();
        return !arret_.load();
      };
      guetter(*app, o);
      sorti_ = true;
    });
    ASSERT_TRUE(derouler([&] { return lignes("export : guet des exports de Live") == 1; }));
  }
  void TearDown() override {
    // Its waits last a second of the clock: it sees the stop at the end of one.
    arret_ = true;
    while (fil_.joinable() && !sorti_) {
      horloge->avancer(1s);
      std::this_thread::sleep_for(5ms);
    }
    if (fil_.joinable()) fil_.join();
    ExportDeMix::TearDown();
  }
  // A mix from the Desktop, filed: every event before it has been looked at.
  void temoin(const std::string& nom) {
    exporter(nom);
    const auto avant = annulables().size();
    ASSERT_TRUE(derouler([&] { return annulables().size() > avant && rien_en_cours(); }, 100ms));
  }

  std::thread fil_;
  std::atomic<bool> arret_{false};
  std::atomic<bool> sorti_{false};
};

TEST_F(GuetDesExports, CreationPuisRenommageUnSeulRangement) {
  const auto mix = exporter("Ballade (1).wav");
  // The same name written again through a temporary file: a rename event for the same path.
  ecrire(bureau_ / ".Ballade.tmp", "RIFF mixdown");
  fs::rename(bureau_ / ".Ballade.tmp", mix);
  ASSERT_TRUE(derouler([&] { return annulables().size() == 1 && rien_en_cours(); }, 100ms));
  EXPECT_TRUE(fs::exists(projet / "Ballade map.wav"));
  EXPECT_FALSE(fs::exists(projet / "Ballade map (2).wav"));
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Ballade map.wav"});
  EXPECT_EQ(lignes("pris, à"), 1u);
  EXPECT_EQ(evenements().size(), 1u);
  EXPECT_EQ(bureau->notifications().size(), 1u);
}

TEST_F(GuetDesExports, UnTelechargementUnTubeEtLesAutresFichiersSontLaisses) {
  // Written by a download into the project: the follow-up's, not an export.
  activite::noter_descendu(*app, projet / "Mixdown.wav");
  ecrire(projet / "Mixdown.wav", "du site");
  // A pipe with an export's name is never opened.
  ASSERT_EQ(::mkfifo((bureau_ / "Ballade.wav").c_str(), 0600), 0);
  exporter("Chanson.wav");
  exporter("Ballade.txt");
  fs::create_directories(bureau_ / "Exports");
  ecrire(bureau_ / "Exports" / "Ballade 3.wav", "x");
  temoin("Ballade (1).wav");
  EXPECT_EQ(annulables().size(), 1u);
  EXPECT_EQ(lire(projet / "Mixdown.wav"), "du site");
  EXPECT_TRUE(fs::exists(bureau_ / "Chanson.wav"));
  EXPECT_TRUE(fs::exists(bureau_ / "Exports" / "Ballade 3.wav"));
  EXPECT_EQ(lignes("Mixdown"), 0u);
  EXPECT_EQ(lignes("pris"), 1u);
}

TEST_F(GuetDesExports, UnRetourDAnnulationNEstPasRepris) {
  temoin("Ballade (1).wav");
  const auto [cle, entree] = seul_annulable();
  // The clock barely moves: the place moved back to is still held when the watch sees it.
  attendre(annuler(*app, cle));
  ASSERT_TRUE(fs::exists(entree.origine));
  // One thread reads the events in order: once the next export's filing has
  // started, the return has been looked at. The notifier reads by slices of
  // the clock: 10 ms steps, far below the 10 s.
  const auto suivant = exporter("Ballade (2).wav");
  const auto depuis = horloge->instant();
  ASSERT_TRUE(essai::attendre([&] {
    if (en_cours(*app, suivant)) return true;
    horloge->avancer(10ms);
    return false;
  }));
  EXPECT_LT(horloge->instant() - depuis, GARDE_RETOUR);
  ASSERT_TRUE(derouler([&] { return annulables().size() == 1 && rien_en_cours(); }, 100ms));
  EXPECT_TRUE(fs::exists(entree.origine));
  EXPECT_FALSE(fs::exists(suivant));
  EXPECT_EQ(lignes("pris"), 2u);
}

// The Mac watch of the followed folder sends the notes, not the fresh mixdown.
TEST_F(ExportDeMix, LeSuiviDuMacLaisseLeMixFraisAuxExports) {
  std::mutex verrou;
  std::vector<std::vector<fs::path>> lots;
  suivi_mac::installer_filtre_export(*app, a_laisser_au_guet);
  suivi_mac::installer_rejeu(*app, [&](Appli&, const std::string&, const fs::path&, std::vector<fs::path> chemins) {
    std::lock_guard l(verrou);
    lots.push_back(std::move(chemins));
  });
  suivi_mac::veiller(*app, ORG, suivi);
  ASSERT_TRUE(derouler([&] { return lignes("suivi du Mac") == 1; }));
  ecrire(projet / "Mix.wav", "RIFF");
  ecrire(projet / "notes.txt", "paroles");
  ASSERT_TRUE(derouler([&] {
    std::lock_guard l(verrou);
    return !lots.empty();
  }));
  std::lock_guard l(verrou);
  ASSERT_EQ(lots.size(), 1u);
  EXPECT_EQ(lots[0], std::vector<fs::path>{projet / "notes.txt"});
}

}  // namespace
}  // namespace vrix::exports
