/*
 * Runs the watched-folder commands through the test desktop, as the panel would, and checks their
 * three effects: the text answered, the events emitted and the state left behind. The fixture
 * swaps the catch-up for a counter, so a test can tell whether one was asked for without any being
 * run. Events and counts add up over a whole test, so the expected numbers depend on the calls
 * made before them.
 */
#include "app/commandes_veilles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/veille.hpp"
#include "noyau/lancement.hpp"
#include "service/reglages_projets.hpp"
#include "tests/site_deux_projets.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Gives the expected refusal the type `appeler` returns, so one comparison checks both the failure
// and its exact text.
Resultat<std::string> erreur(std::string texte) { return std::unexpected(std::move(texte)); }

class CommandesVeilles : public essai::SiteDeuxProjets {
 protected:
  void SetUp() override {
    SiteDeuxProjets::SetUp();
    sons = racine / "Sons";
    fs::create_directories(sons);
    // Comes after the base set-up because it needs the application made there. The hook captures
    // the fixture, whose counter it raises.
    installer_rattrapage(*app, [this](Appli&) { ++rattrapages; });
  }
  // Payloads in the order they were emitted. Nothing clears them between calls, so a refusal shows
  // as a size that hasn't moved.
  std::vector<std::string> veilles_changees() {
    std::vector<std::string> charges;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == "veilles-changees") charges.push_back(charge);
    }
    return charges;
  }
  json arguments(const fs::path& dossier, const std::string& projet, const std::string& titre) {
    return {{"dossier", dossier.string()}, {"projet", projet}, {"titre", titre}};
  }

  fs::path sons;
  // Atomic because the hook may run on another thread than the one that reads the count.
  std::atomic<int> rattrapages{0};
};

// Follows one growing list: empty, one import watch, then a plain watch beside it, then the plain
// one removed. The event count goes 0, 1, 2, 3 along the way, with the refusals in between adding
// none.
TEST_F(CommandesVeilles, VeillerEtSurveillerAjoutentAnnoncentEtRefusent) {
  EXPECT_EQ(appeler("veilles"), "[]");
  // A blank project: refused for a plain watch, not for an import watch.
  EXPECT_EQ(appeler("veiller", arguments(sons, "   ", "Album")), erreur("Choisis d'abord le projet à nourrir."));
  EXPECT_TRUE(veilles_changees().empty());
  EXPECT_EQ(appeler("surveiller_import", arguments(sons, "   ", "Album")), "null");
  const auto liste = json::parse(*appeler("veilles"));
  ASSERT_EQ(liste.size(), 1u);
  EXPECT_EQ(liste[0]["pour_import"], true);
  // The three spaces come back as they were sent: the project is stored untrimmed.
  EXPECT_EQ(liste[0]["projet"], "   ");
  ASSERT_EQ(veilles_changees().size(), 1u);
  // Compared as text, so the order of the keys counts too; that is why `json` is the ordered kind
  // in these tests.
  EXPECT_EQ(veilles_changees()[0], liste.dump());

  // The owner's refusal as it is, and no event.
  EXPECT_EQ(appeler("veiller", arguments(sons, "p", "Autre")), erreur("Ce dossier est déjà veillé pour « Album »."));
  // `x` was never created under `sons`, so the path is refused for not being a folder, whichever
  // project is named.
  EXPECT_EQ(appeler("surveiller_import", arguments(sons / "x", "p", "Autre")), erreur("Ce n'est pas un dossier."));
  EXPECT_EQ(veilles_changees().size(), 1u);

  // A second folder is needed, as `sons` is already watched and would be refused again.
  fs::create_directories(racine / "Autre");
  auto r = appeler("veiller", arguments(racine / "Autre", "p2", "Démo"));
  ASSERT_TRUE(r) << r.error();
  const auto nouvelle = json::parse(*r);
  // The answer is the same object the list shows, and index 1 shows that a new watch goes after
  // the earlier ones.
  EXPECT_EQ(nouvelle, json::parse(*appeler("veilles"))[1]);
  EXPECT_EQ(nouvelle["pour_import"], false);
  EXPECT_EQ(nouvelle["projet_titre"], "Démo");
  ASSERT_EQ(veilles_changees().size(), 2u);

  // An unknown id removes nothing but still saves and announces.
  fs::remove(donnees() / "veilles.json");
  // The file was deleted just above, so finding it again proves that this call wrote it.
  EXPECT_EQ(appeler("cesser_veille", {{"id", "personne"}}), "null");
  EXPECT_TRUE(fs::exists(donnees() / "veilles.json"));
  EXPECT_EQ(veilles_changees().size(), 3u);
  // Of the two watches only the one with this id goes; the import watch on `sons` remains.
  EXPECT_EQ(appeler("cesser_veille", {{"id", nouvelle["id"]}}), "null");
  EXPECT_EQ(json::parse(*appeler("veilles")).size(), 1u);
}

// Covers two separate barriers. From the main window at the local origin, the commands that change
// something are stopped while `veilles` still answers; from a foreign origin, each command in the
// table is refused before it runs.
TEST_F(CommandesVeilles, LesGardesEtLesOriginesEtrangeres) {
  const std::string principale = std::string(REFUS_PAGE_DU_SITE);
  const auto locale = std::string(plateforme::ORIGINE_LOCALE);
  EXPECT_EQ(bureau->invoquer("principale", locale, "veiller", arguments(sons, "p", "T").dump()), erreur(principale));
  EXPECT_EQ(bureau->invoquer("principale", locale, "surveiller_import", arguments(sons, "p", "T").dump()),
            erreur(principale));
  EXPECT_EQ(bureau->invoquer("principale", locale, "regler_import", json{{"projet", "p"}, {"oui", true}}.dump()),
            erreur(principale));
  // Added directly, not through the command, so no event is emitted and the list of events can
  // still be expected empty at the end.
  ASSERT_TRUE(veille::ajouter(*app, sons, "p", "T", false));
  const auto id = veille::lister(*app)[0].id;
  // This one answers null instead of a refusal, yet the watch is still listed: the answer alone
  // doesn't show that nothing was done.
  EXPECT_EQ(bureau->invoquer("principale", locale, "cesser_veille", json{{"id", id}}.dump()), "null");
  EXPECT_EQ(veille::lister(*app).size(), 1u);
  EXPECT_EQ(bureau->invoquer("principale", locale, "veilles", "{}"), appeler("veilles"));

  // `racine` is used here and not `sons`, which is already watched: if an adding command did run,
  // the list would grow and the count below would catch it.
  const std::vector<std::pair<std::string, json>> appels = {
      {"veilles", json::object()},
      {"veiller", arguments(racine, "p", "T")},
      {"surveiller_import", arguments(racine, "p", "T")},
      {"cesser_veille", {{"id", id}}},
      {"choisir_dossier", json::object()},
      {"regler_import", {{"projet", "p"}, {"oui", true}}},
  };
  for (const auto& [nom, a] : appels) {
    EXPECT_EQ(appeler(nom, a, "https://ailleurs.example"), erreur("Command " + nom + " not allowed by ACL"));
  }
  // The refusals must also have had no effect: the one watch still there, no event, no picker
  // opened, no catch-up.
  EXPECT_EQ(veille::lister(*app).size(), 1u);
  EXPECT_TRUE(veilles_changees().empty());
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_EQ(rattrapages, 0);
}

TEST_F(CommandesVeilles, ChoisirLeDossierAVeiller) {
  // Three outcomes: closed without a choice, a local folder, and an entry with an address but no
  // local path. The last answers null just like the first.
  const std::vector<std::pair<std::optional<std::vector<plateforme::Choisi>>, std::string>> cas = {
      {std::nullopt, "null"},
      {std::vector<plateforme::Choisi>{{.chemin = sons}}, json(sons.string()).dump()},
      {std::vector<plateforme::Choisi>{{.adresse = "https://ailleurs.example/x"}}, "null"},
  };
  for (const auto& [choix, reponse] : cas) {
    // The command doesn't return until the picker is answered, so it runs on a thread of its own
    // while the test plays the person choosing.
    auto r = std::async(std::launch::async, [&] { return appeler("choisir_dossier"); });
    std::optional<plateforme::essai::BureauEssai::Dialogue> ouvert;
    // Polls every 5 ms, at most 2000 times, so about ten seconds before the assertion below gives
    // up.
    for (int i = 0; i < 2000 && !(ouvert = bureau->dialogue_ouvert()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ouvert && ouvert->choix);
    EXPECT_EQ(ouvert->choix->titre, "Quel dossier VRIX doit-il veiller ?");
    EXPECT_TRUE(ouvert->choix->dossier);
    EXPECT_FALSE(ouvert->choix->plusieurs);
    bureau->repondre_choix(choix);
    EXPECT_EQ(r.get(), reponse);
  }
  // Nothing logged: the answer is only handed to the panel.
  EXPECT_EQ(journal().find(sons.string()), std::string::npos);
  EXPECT_EQ(journal().find("dossier"), std::string::npos);
}

// Switches off, then on, then tries off again with the site refusing. The setting goes false,
// true, true and the catch-up count 0, 1, 1: only a successful switch to on starts one.
TEST_F(CommandesVeilles, ReglerLImportAutomatique) {
  const std::string projet(essai::PROJET_CHANSON);
  d->procedure("regler_import_auto", {"p_project", "p_oui"}, [](const auto&) { return essai::double_service::ReponseRest{200, "null", {}}; });
  // No value means that the settings or the project's entry are absent, which is kept apart from a
  // switch that is off.
  const auto reglage = [&]() -> std::optional<bool> {
    auto r = app->etat_ou_nouveau<reglages::Reglages>().copie();
    if (!r.projets || !r.projets->contains(projet)) return std::nullopt;
    return r.projets->at(projet).import_auto;
  };

  EXPECT_EQ(appeler("regler_import", {{"projet", projet}, {"oui", false}}), "null");
  EXPECT_EQ(reglage(), false);
  EXPECT_EQ(rattrapages, 0);
  EXPECT_NE(journal().find("réglages : importation automatique coupée pour le projet " + projet + " (depuis le bureau)"),
            std::string::npos);

  EXPECT_EQ(appeler("regler_import", {{"projet", projet}, {"oui", true}}), "null");
  EXPECT_EQ(reglage(), true);
  EXPECT_EQ(rattrapages, 1);
  EXPECT_NE(journal().find("réglages : importation automatique rétablie pour le projet " + projet + " (depuis le bureau)"),
            std::string::npos);
  const auto appels = d->appels("regler_import_auto");
  ASSERT_EQ(appels.size(), 2u);
  // The body must carry the names the site's procedure takes, `p_project` and `p_oui`, not those
  // of the command's arguments.
  EXPECT_EQ(appels[0], (nlohmann::json{{"p_project", projet}, {"p_oui", false}}));

  // A refused call: its text, the settings as they were, no line.
  d->procedure("regler_import_auto", [](const auto&) { return essai::double_service::ReponseRest{403, R"({"message":"non"})", {}}; });
  // Kept so that only what the refused call adds is searched: the two earlier successes already
  // wrote lines with this word.
  const auto avant = journal();
  auto r = appeler("regler_import", {{"projet", projet}, {"oui", false}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("regler_import_auto"), std::string::npos) << r.error();
  // Still true although false was asked for: the site is called first, and its refusal stops the
  // command before the local settings.
  EXPECT_EQ(reglage(), true);
  EXPECT_EQ(rattrapages, 1);
  EXPECT_EQ(journal().substr(avant.size()).find("réglages"), std::string::npos);
}

}  // namespace
}  // namespace vrix::main
