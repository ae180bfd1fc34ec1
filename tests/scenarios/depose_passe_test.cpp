// The deposit pass as the shared-session round runs it: items dropped into
// the Finder location wait until they have settled, then are placed,
// recorded in "remis.json", and each failure is shown once.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/taches_lancement.hpp"
#include "base/fichiers.hpp"
#include "dossiers/integration.hpp"
#include "import/depose.hpp"
#include "service/acces.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/fichiers.hpp"
#include "service/session_partagee.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/tenues.hpp"

namespace vrix::depose {
namespace {

using nlohmann::json;
using plateforme::ProcessusNomme;

const std::string ORG = "0d5e0000-0000-4000-8000-00000000007a";
const std::string RACINE(RACINE_LIEU);
// A parent is written in one of three ways here: RACINE for the top of the location, "r:" and a
// name for one of its folders, "n:" and an id for another deposit.
const std::string EN_COURS_ = "r:En cours";

std::string uuid(int i) { return fmt::format("7A000000-0000-4000-8000-{:012}", i); }
// The form used both for a child's parent and for the keys of remis.json: n(1) is
// "n:7A000000-0000-4000-8000-000000000001".
std::string n(int i) { return "n:" + uuid(i); }

// GLib keeps the first home's Trash for the process: ctest runs each test alone.
class PasseDepots : public essai::MiroirEssai {
 protected:
  // The application is built with a process list that the test controls, so whether Live runs here
  // doesn't depend on the machine.
  void completer(Appli::Options& o) override {
    MiroirEssai::completer(o);
    auto p = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    // Kept before the move, which leaves `p` empty. The options own the list from then on, and
    // live_ouvre() goes on using it through this pointer.
    processus = p.get();
    o.processus = std::move(p);
  }
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Mon Studio");
    conteneur = *fichiers::conteneur_partage();
    depot = conteneur / "depot" / ORG;
    fs::create_directories(depot);
    // The pass needs a readable activity: without this file it would leave every deposit where it
    // is.
    activites(false);
    bib = maison / "VRIX";
    // Takes the place of the real follow: a project's arrival just adds to the counter, which
    // suivis_finis() waits on.
    bibliotheque::installer_suivi(*app, [this](Appli&, std::string, fs::path) { ++suivis; });
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  // `studio` decides what a folder dropped at the root means: with true it is a client, and it
  // becomes a folder on the site.
  void activites(bool studio) {
    ecrire(conteneur / "bibliotheque.json",
           json{{"activites", json::array({{{"org", ORG}, {"nom", "Mon Studio"}, {"studio", studio}, {"racine", "x"}}})}}
               .dump());
  }
  // A deposit as the extension leaves it, its description written `age` seconds ago.
  PoseLue deposer(int i, const std::string& parent, const std::string& nom, std::optional<std::string> contenu,
                  std::int64_t age = 600) {
    // A folder has no content of its own on the disk: it exists through its description, and its
    // children name it as parent.
    if (contenu) ecrire(depot / uuid(i), *contenu);
    const fs::path description = depot / (uuid(i) + ".json");
    // Written aside then renamed, so the description appears whole. The rename also replaces an
    // earlier one, which is how a test renames a deposit.
    ecrire(depot / (uuid(i) + ".tmp"), json{{"parent", parent}, {"nom", nom}, {"dossier", !contenu}}.dump());
    fs::rename(depot / (uuid(i) + ".tmp"), description);
    // Dated by the test's clock, which the tests move forward, and not by the machine's. A
    // negative age gives a date in the future.
    dater(description, maintenant() - age);
    return {n(i), parent, nom, !contenu};
  }
  std::int64_t maintenant() const {
    return std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count();
  }
  // In these tests the result is true when something was handed over to the library or to the
  // sounds. A refused deposit or a client's folder gives false.
  bool passe() { return mener(traiter_depots(*app)); }
  std::set<std::string> remis_lus() {
    std::set<std::string> ids;
    for (const auto& [id, r] : lire_remis(depot)) ids.insert(id);
    return ids;
  }
  // In these tests each sound dropped outside a project makes one call to this procedure.
  std::size_t sons_envoyes() { return d->appels("boite_a_idees").size(); }
  void suivis_finis(int attendus) {
    EXPECT_TRUE(derouler([&] { return suivis.load() >= attendus; })) << journal_appli();
  }
  std::vector<json> projets_nommes(const std::string& titre) {
    std::vector<json> l;
    for (const auto& p : d->base().lire("projects"))
      if (p.value("title", "") == titre) l.push_back(p);
    return l;
  }
  std::size_t dossiers_nommes(const std::string& nom) {
    std::size_t k = 0;
    // Each comparison adds 0 or 1 to the count.
    for (const auto& l : d->base().lire("project_folders")) k += l.value("name", "") == nom;
    return k;
  }
  // Live runs with `set` loaded last; none: its log cannot be read.
  void live_ouvre(std::optional<fs::path> set) {
    processus->poser_processus(std::vector<ProcessusNomme>{{"40", "Live"}});
    const fs::path dossier = maison / "Library/Preferences/Ableton/Live 12.0";
    // The log of an earlier call must go, or Live would still seem to say what it has open.
    fs::remove_all(dossier);
    if (!set) return;
    fs::create_directories(dossier);
    // The line of Live's log from which the loaded set's path is read.
    ecrire(dossier / "Log.txt", "2026-12-17T08:00:00: info: Loading document \"" + set->string() + "\"\n");
  }

  plateforme::essai::ListeProcessusEssai* processus = nullptr;
  fs::path conteneur;
  fs::path depot;
  fs::path bib;
  // Atomic, as the follow may be asked for on another thread than the one that waits.
  std::atomic<int> suivis{0};
};

TEST_F(PasseDepots, UnDepotAttendQuIlSeSoitPose) {
  // 119 s old now and 120 s after the first advance, which is where a deposit counts as settled.
  deposer(1, EN_COURS_, "kick.wav", "boum", 119);
  // A folder whose own description is old, but one of its files was written 30 s ago.
  deposer(2, EN_COURS_, "Prises", std::nullopt, 900);
  // 30 s old, then 31, then 121 after the second advance. Until then it holds its folder back,
  // although the folder's own 900 s would be enough.
  deposer(3, n(2), "a.wav", "a", 30);
  // Its age is -5 s at first, then -4, 86 and 126 after the three advances, so it goes with the
  // last.
  deposer(4, EN_COURS_, "demain.wav", "d", -5);
  deposer(5, EN_COURS_, "Vide", std::nullopt, 900);
  deposer(6, n(5), ".DS_Store", "x", 900);
  deposer(7, n(5), "Thumbs.db", "x", 900);
  EXPECT_FALSE(passe());
  EXPECT_EQ(sons_envoyes(), 0u);
  // A pass that places nothing doesn't create the record either.
  EXPECT_FALSE(fs::exists(depot / "remis.json"));

  horloge->avancer(std::chrono::seconds(1));
  EXPECT_TRUE(passe()) << journal_appli();
  EXPECT_EQ(sons_envoyes(), 1u);
  EXPECT_EQ(remis_lus(), std::set<std::string>{n(1)});

  horloge->avancer(std::chrono::seconds(90));
  EXPECT_TRUE(passe()) << journal_appli();
  // The folder went with its file; the future one and the ignored-only folder still wait.
  EXPECT_EQ(sons_envoyes(), 2u);
  EXPECT_EQ(remis_lus(), (std::set<std::string>{n(1), n(2), n(3)}));
  horloge->avancer(std::chrono::seconds(40));
  EXPECT_TRUE(passe()) << journal_appli();
  EXPECT_EQ(remis_lus(), (std::set<std::string>{n(1), n(2), n(3), n(4)}));
  EXPECT_TRUE(fs::exists(depot / (uuid(5) + ".json")));
  EXPECT_FALSE(passe());
}

// The ignored deposits are 600 s old, the default, so their names alone keep them back. The two
// sounds inside ignored folders stay with them, though their own names are ordinary.
TEST_F(PasseDepots, LesNomsQuOnNePrendJamais) {
  deposer(1, RACINE, ".hidden.wav", "x");
  deposer(2, RACINE, "._x", "x");
  deposer(3, RACINE, "Icon\r", "x");
  deposer(4, RACINE, "__MACOSX", std::nullopt);
  deposer(5, n(4), "son.wav", "x");
  deposer(6, RACINE, "_Corbeille VRIX 2", std::nullopt);
  deposer(7, n(6), "son.wav", "x");
  // The witness: an ordinary name dropped in the same place does go.
  deposer(8, RACINE, "cache.wav", "x");
  EXPECT_TRUE(passe()) << journal_appli();
  EXPECT_EQ(sons_envoyes(), 1u);
  EXPECT_EQ(remis_lus(), std::set<std::string>{n(8)});
  // Ignored names are passed over in silence, with no report to the user.
  EXPECT_EQ(fois("reste sur ce Mac"), 0u);
  EXPECT_FALSE(passe());
  EXPECT_EQ(sons_envoyes(), 1u);
}

TEST_F(PasseDepots, CeQueLiveTientOuvertAttend) {
  deposer(1, EN_COURS_, "Beat", std::nullopt);
  deposer(2, n(1), "Beat.als", "<Ableton/>");
  deposer(3, EN_COURS_, "kick.wav", "boum");
  // Live holds the set by its path in the Finder location, not in the library. The whole "Beat"
  // folder waits for it, while the sound beside it goes.
  live_ouvre(maison / "Library/CloudStorage/VRIX-MonStudio/En cours/Beat/Beat.als");
  EXPECT_TRUE(passe()) << journal_appli();
  EXPECT_EQ(remis_lus(), std::set<std::string>{n(3)});
  EXPECT_TRUE(projets_nommes("Beat").empty());

  // Live runs but cannot say what it has open: nothing goes.
  deposer(4, EN_COURS_, "snare.wav", "tchak");
  live_ouvre(std::nullopt);
  EXPECT_FALSE(passe());
  // Still the single call made for kick.wav: snare.wav waits.
  EXPECT_EQ(sons_envoyes(), 1u);
  EXPECT_EQ(remis_lus(), std::set<std::string>{n(3)});
}

TEST_F(PasseDepots, LesClientsDuStudio) {
  activites(true);
  // Old enough, but still under the name given to a new folder: no client is created until it has
  // a real one.
  deposer(1, RACINE, "nouveau dossier", std::nullopt);
  EXPECT_FALSE(passe());
  EXPECT_TRUE(d->appels("creer_dossier_activite").empty());

  // Renamed in the Finder: its description is written again.
  deposer(1, RACINE, "Nina", std::nullopt, 0);
  EXPECT_FALSE(passe());
  EXPECT_TRUE(d->appels("creer_dossier_activite").empty());
  horloge->avancer(std::chrono::seconds(120));
  EXPECT_FALSE(passe());
  EXPECT_EQ(d->appels("creer_dossier_activite").size(), 1u) << journal_appli();
  EXPECT_EQ(dossiers_nommes("Nina"), 1u);
  EXPECT_EQ(fois("dépôt du Finder : « Nina » est un client de Mon Studio (son dossier est sur le site)"), 1u);
  // The client is already on the site, so a further pass doesn't ask for it again.
  EXPECT_FALSE(passe());
  EXPECT_EQ(d->appels("creer_dossier_activite").size(), 1u);

  // A failed creation is asked again at the next pass.
  deposer(2, RACINE, " Léa ", std::nullopt);
  deconnecter();
  // Takes the error text from the same access call, so that the expected log line isn't tied to
  // its wording.
  const auto sans_session = mener(miroir::acces(*app));
  ASSERT_FALSE(sans_session);
  EXPECT_FALSE(passe());
  EXPECT_EQ(fois(fmt::format("dépôt du Finder : client « Léa » pas créé ({}), nouvel essai dans une minute",
                             sans_session.error())),
            1u)
      << journal_appli();
  connecter(3600);
  EXPECT_FALSE(passe());
  EXPECT_EQ(dossiers_nommes("Léa"), 1u) << journal_appli();
  EXPECT_EQ(fois("« Léa » est un client de Mon Studio"), 1u);
  EXPECT_EQ(fois("reste sur ce Mac"), 0u);
}

TEST_F(PasseDepots, UnDossierOrdinaireSeDeplieEtSeRetire) {
  // "Album" holds no set itself, so it is unfolded: its two subfolders with a set become projects
  // and its loose sound goes with the sounds.
  deposer(1, EN_COURS_, "Album", std::nullopt);
  deposer(2, n(1), "Titre A", std::nullopt);
  deposer(3, n(2), "Titre A.als", "<Ableton/> A");
  deposer(4, n(1), "Titre B", std::nullopt);
  deposer(5, n(4), "Titre B.als", "<Ableton/> B");
  deposer(6, n(1), "idee.wav", "la");
  deposer(7, n(1), ".DS_Store", "x");
  EXPECT_TRUE(passe()) << journal_appli();
  suivis_finis(2);
  EXPECT_EQ(projets_nommes("Titre A").size(), 1u);
  EXPECT_EQ(projets_nommes("Titre B").size(), 1u);
  EXPECT_EQ(sons_envoyes(), 1u);
  // The unfolded folder remains as a level of the path in the library.
  EXPECT_EQ(lire(bib / "Mon Studio/En cours/Album/Titre A/Titre A.als"), "<Ableton/> A");
  // The ignored child retired at once, its content left; the folder retired once empty.
  EXPECT_EQ(remis_lus(), (std::set<std::string>{n(1), n(2), n(3), n(4), n(5), n(6), n(7)}));
  EXPECT_TRUE(fs::exists(depot / uuid(7)));
  for (int i = 1; i <= 7; ++i) EXPECT_FALSE(fs::exists(depot / (uuid(i) + ".json"))) << i;

  // Dropped later into the folder handed over as a project: into its local folder.
  deposer(8, n(2), "prise.wav", "prise");
  deposer(9, n(1), "tard.wav", "tard");
  EXPECT_TRUE(passe()) << journal_appli();
  EXPECT_EQ(lire(bib / "Mon Studio/En cours/Album/Titre A/prise.wav"), "prise");
  // Inside a folder that was retired (no place of its own): left alone, no report.
  EXPECT_TRUE(fs::exists(depot / (uuid(9) + ".json")));
  EXPECT_EQ(fois("reste sur ce Mac"), 0u);
  EXPECT_EQ(sons_envoyes(), 1u);
}

TEST_F(PasseDepots, UnEchecNEstMontreQuUneFoisParTexte) {
  // Run from a bundle, so that banners have their centre.
  app->gerer(fichiers::Paquet{racine / "Vrix.app"});
  const auto pose = deposer(1, EN_COURS_, "plan.pdf", "%PDF");
  EXPECT_FALSE(passe());
  EXPECT_FALSE(passe());
  const std::string ligne = "dépôt du Finder : « plan.pdf » reste sur ce Mac, pas monté (cette activité n'a pas de "
                            "Galerie sur VRIX.)";
  EXPECT_EQ(fois(ligne), 1u) << journal_appli();
  auto banniere = bureau->notifications();
  // Two passes met the same failure, yet one banner was shown.
  ASSERT_EQ(banniere.size(), 1u);
  EXPECT_EQ(banniere[0].titre, "« plan.pdf » n'est pas monté");
  EXPECT_EQ(banniere[0].corps, "cette activité n'a pas de Galerie sur VRIX. Il reste sur ce Mac, dans le Finder.");
  // The record is written after the placing all the same.
  EXPECT_TRUE(fs::exists(depot / "remis.json"));

  signaler_non_monte(*app, pose, "autre chose");
  // The same deposit with a new text is reported again, but the second call with that text says
  // nothing: two banners in all.
  signaler_non_monte(*app, pose, "autre chose");
  EXPECT_EQ(fois("dépôt du Finder : « plan.pdf » reste sur ce Mac, pas monté (autre chose)"), 1u);
  ASSERT_EQ(bureau->notifications().size(), 2u);
  EXPECT_EQ(bureau->notifications()[1].corps, "autre chose Il reste sur ce Mac, dans le Finder.");
}

TEST_F(PasseDepots, SansActiviteLisibleRienNEstTouche) {
  deposer(1, EN_COURS_, "kick.wav", "boum");
  // In turn: an empty file, no JSON, no activities, activities of the wrong type, an activity
  // without `studio`, and one where it is a string. The pass guesses no default for any of them.
  const std::vector<std::string> bibliotheques = {
      "", "des ordures", "{}", R"({"activites":{}})",
      fmt::format(R"({{"activites":[{{"org":"{}","nom":"Mon Studio"}}]}})", ORG),
      fmt::format(R"({{"activites":[{{"org":"{}","nom":"Mon Studio","studio":"non"}}]}})", ORG)};
  for (const auto& texte : bibliotheques) {
    ecrire(conteneur / "bibliotheque.json", texte);
    EXPECT_FALSE(passe()) << texte;
  }
  fs::remove(conteneur / "bibliotheque.json");
  EXPECT_FALSE(passe());
  EXPECT_EQ(sons_envoyes(), 0u);
  EXPECT_FALSE(fs::exists(depot / "remis.json"));
  // The content stays in place for a later pass that can read its activity.
  EXPECT_TRUE(fs::exists(depot / uuid(1)));
}

TEST_F(PasseDepots, UnRemisIlliblesEstReecritAvecCeQueLaPasseSait) {
  ecrire(depot / "remis.json", "{pas du json");
  deposer(1, EN_COURS_, "kick.wav", "boum");
  EXPECT_TRUE(passe());
  // Parsing throws on a broken text, so the record must have become valid JSON again, holding just
  // the deposit of this pass.
  const auto lu = json::parse(lire(depot / "remis.json"));
  ASSERT_TRUE(lu.is_object());
  EXPECT_EQ(lu.size(), 1u);
  EXPECT_TRUE(lu.contains(n(1)));
}

// As a new user lives it: a song folder dropped into "En cours" of the
// location, then the next shared-session rounds.
TEST_F(PasseDepots, LaChansonDeposeeArriveDansLaBibliotheque) {
  // This flag is shared by the whole process, so it is cleared first: the check after the round
  // then speaks of this deposit alone.
  fichiers::bibliotheque_a_refaire.store(false);
  deposer(1, EN_COURS_, "Ma Chanson", std::nullopt);
  deposer(2, n(1), "Ma Chanson.als", "<Ableton/> la chanson");
  deposer(3, n(1), "voix.wav", "voix");
  deposer(4, n(1), "basse.wav", "basse");
  // The same set of calls that the application gives its rounds, so the deposits go through the
  // whole round and not through the pass alone.
  auto appels = main::appels_finder(*app);
  appels.ecrire_arbre = nullptr;  // the library export is another story's
  ASSERT_TRUE(mener(fichiers::transmettre_session(*app, appels))) << journal_appli();
  suivis_finis(1);
  const fs::path chanson = bib / "Mon Studio/En cours/Ma Chanson";
  EXPECT_EQ(lire(chanson / "Ma Chanson.als"), "<Ableton/> la chanson");
  EXPECT_EQ(lire(chanson / "voix.wav"), "voix");
  EXPECT_EQ(lire(chanson / "basse.wav"), "basse");
  ASSERT_EQ(projets_nommes("Ma Chanson").size(), 1u);
  // Three files were dropped and four are on the site: the project information file was made when
  // the folder became a project.
  EXPECT_EQ(sur_le_site(), (std::vector<std::string>{"Ma Chanson.als", "Project8_1.cfg", "basse.wav", "voix.wav"}));
  EXPECT_EQ(remis_lus(), (std::set<std::string>{n(1), n(2), n(3), n(4)}));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(fs::exists(depot / uuid(i))) << i;
    EXPECT_FALSE(fs::exists(depot / (uuid(i) + ".json"))) << i;
  }
  // Reads and clears in one step, so the check after the second round sees only what that round
  // did.
  EXPECT_TRUE(fichiers::bibliotheque_a_refaire.exchange(false));

  const auto avant = lire(depot / "remis.json");
  // With nothing new dropped, a round must change nothing: same record, same single project, same
  // four files.
  ASSERT_TRUE(mener(fichiers::transmettre_session(*app, appels)));
  EXPECT_FALSE(fichiers::bibliotheque_a_refaire.load());
  EXPECT_EQ(lire(depot / "remis.json"), avant);
  EXPECT_EQ(projets_nommes("Ma Chanson").size(), 1u);
  EXPECT_EQ(sur_le_site().size(), 4u);
}

}  // namespace
}  // namespace vrix::depose
