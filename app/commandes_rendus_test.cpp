/*
 * Exercises the automatic render commands and the tray's switch on a launched application. A test
 * writes rendus.json by hand, launches so that the application loads it, then calls commands from
 * the `rendus` window. Results are read back from the answer, the state file, the two journals,
 * the emitted events and the tray's check mark. Since the state is loaded at launch, the file has
 * to be in place before `lancer()`. Events pile up during a test, so the counts expected later
 * include the earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commandes.hpp"
#include "app/icone.hpp"
#include "logiciels/rendus.hpp"
#include "noyau/appli.hpp"
#include "plateforme/pages_locales.hpp"
#include "reglages_construction.hpp"
#include "service/registre.hpp"
#include "tests/demarrage.hpp"
#include "tests/plugins_essai.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::main {
namespace {

using json = nlohmann::json;

// One mission as the state file holds it. Three attempts, a `pas_avant` of 99 and a message are
// filled in on purpose: they are what putting a mission back by hand has to reset.
std::string mission(const std::string& id, const std::string& etat) {
  return json{{"id", id},     {"als", "/m/" + id + ".als"}, {"titre", id},       {"stems", false}, {"etat", etat},
              {"origine", "o"}, {"cree", 1},                  {"sorties", json::array()}, {"tentatives", 3},
              {"pas_avant", 99}, {"message", "raté"}}
      .dump();
}

// The state file's text, built from ready-made missions so that a test can repeat an id or exceed
// the number kept. Doubled braces are literal ones for fmt: `false` with no mission gives
// {"feu_vert":false,"missions":[]}.
std::string etat_fichier(bool feu_vert, const std::vector<std::string>& missions) {
  std::string liste;
  for (const auto& m : missions) liste += (liste.empty() ? "" : ",") + m;
  return fmt::format(R"({{"feu_vert":{},"missions":[{}]}})", feu_vert, liste);
}

// The application launched, its registry the test's own.
class CommandesRendus : public essai::Demarrage {
 protected:
  void SetUp() override {
    Demarrage::SetUp();
    registre::repartir_de_zero();
  }
  void TearDown() override {
    // The registry is reset while the application still exists, with the clock moving so that
    // waiting work can finish; a null clock means there was no start-up to undo.
    if (horloge != nullptr) essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    Demarrage::TearDown();
  }
  Resultat<std::string> appeler(const std::string& fenetre, const std::string& nom, const std::string& args = "{}") {
    return bureau->invoquer(fenetre, std::string(plateforme::ORIGINE_LOCALE), nom, args);
  }
  static Resultat<std::string> erreur(std::string_view texte) { return std::unexpected(std::string(texte)); }
  // The payloads of one event since the start-up, in the order of emission; nothing is cleared
  // between two calls.
  std::vector<std::string> emis(std::string_view nom) {
    std::vector<std::string> charges;
    for (const auto& [n, charge] : bureau->evenements_emis()) {
      if (n == nom) charges.push_back(charge);
    }
    return charges;
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  // Reads a copy of the tray entry's state, so the check mark is seen without touching the menu.
  bool coche() { return app->etat<EntreeRendusAuto>().copie().element.coche; }
  void cliquer_feu() {
    // The click is played on the main thread and goes through the menu's handler, not through a
    // command.
    bureau->executer_sur_principal([this] { sur_menu_icone(*app, "rendus-feu"); });
  }
  fs::path etat() const { return donnees() / "rendus.json"; }
};

TEST_F(CommandesRendus, LaPageDuSiteEstRefuseeEtLesArgumentsPassentAvant) {
  ecrire(etat(), etat_fichier(true, {mission("m1", "erreur")}));
  lancer();
  // Read after the launch and not taken from the text written above, since loading may have
  // changed the file.
  const std::string avant = lire(etat());
  // The arguments are valid in all ten calls, so the refusal can only come from the window.
  const std::vector<std::pair<std::string, std::string>> appels = {
      {"rendus_etat", "{}"},
      {"rendus_file", "{}"},
      {"rendus_feu_vert", R"({"oui":false})"},
      {"rendus_stop", "{}"},
      {"rendus_essai", "{}"},
      {"rendus_en_retard", "{}"},
      {"rendus_ajouter", R"({"als":"/a.als","stems":true})"},
      {"rendus_choisir", R"({"genre":"projet","cle":"a/B","rendre":false})"},
      {"rendus_live", R"({"oui":true})"},
      {"rendus_reessayer", R"({"id":"m1"})"},
  };
  for (const auto& [nom, args] : appels) {
    EXPECT_EQ(appeler("principale", nom, args), erreur(REFUS_PAGE_DU_SITE)) << nom;
  }
  // A refusal leaves no trace: the state is byte for byte the same, no choice or journal file
  // appears, no event goes out and the tray stays checked.
  EXPECT_EQ(lire(etat()), avant);
  EXPECT_FALSE(fs::exists(donnees() / "rendus-choix.json"));
  EXPECT_FALSE(fs::exists(donnees() / "rendus-journal.txt"));
  EXPECT_TRUE(emis("rendus").empty());
  EXPECT_TRUE(emis("vrix-bureau:rendus").empty());
  EXPECT_TRUE(coche());

  using plateforme::argument_invalide;
  // Wrong arguments only: a field that is missing, null where a text is needed, or of another
  // type. A number does not pass for a boolean, so 1 is refused for `oui`.
  const std::vector<std::tuple<std::string, std::string, std::string>> mauvais = {
      {"rendus_feu_vert", "{}", argument_invalide("rendus_feu_vert", "oui", "absent")},
      {"rendus_feu_vert", R"({"oui":"non"})", argument_invalide("rendus_feu_vert", "oui", "booléen attendu")},
      {"rendus_ajouter", R"({"als":"/a.als"})", argument_invalide("rendus_ajouter", "stems", "absent")},
      {"rendus_ajouter", R"({"als":"/a.als","projet":3,"stems":true})",
       argument_invalide("rendus_ajouter", "projet", "texte attendu")},
      {"rendus_choisir", R"({"genre":"projet","cle":null,"rendre":true})",
       argument_invalide("rendus_choisir", "cle", "texte attendu")},
      {"rendus_live", R"({"oui":1})", argument_invalide("rendus_live", "oui", "booléen attendu")},
      {"rendus_reessayer", "{}", argument_invalide("rendus_reessayer", "id", "absent")},
  };
  for (const auto& [nom, args, texte] : mauvais) {
    // Both windows get the argument's error, even the one that would be refused anyway: arguments
    // are checked before the window.
    for (const std::string fenetre : {"principale", "rendus"}) {
      EXPECT_EQ(appeler(fenetre, nom, args), erreur(texte)) << nom << " " << args << " " << fenetre;
    }
  }
  EXPECT_EQ(lire(etat()), avant);
  EXPECT_FALSE(fs::exists(donnees() / "rendus-choix.json"));
  EXPECT_TRUE(emis("vrix-bureau:rendus").empty());
}

TEST_F(CommandesRendus, AllumerNeFaitRienEteindreCoupeADeuxCentsEtDecocheLEntree) {
  std::vector<std::string> missions;
  // Fifty more than the 200 that a save keeps, all waiting, so none is dropped for being done.
  for (int i = 0; i < 250; ++i) missions.push_back(mission("m" + std::to_string(i), "en_attente"));
  ecrire(etat(), etat_fichier(true, missions));
  lancer();
  const std::string avant = lire(etat());
  EXPECT_TRUE(coche());

  EXPECT_EQ(appeler("rendus", "rendus_feu_vert", R"({"oui":true})"), "null");
  // Asking for on changes nothing at all: the file keeps its 250 missions, because no save took
  // place to cut them.
  EXPECT_EQ(lire(etat()), avant);
  EXPECT_TRUE(emis("rendus").empty());
  EXPECT_TRUE(emis("rendus-journal").empty());
  EXPECT_EQ(journal().find("rendu : "), std::string::npos);

  // The tray's item while the light is on switches it off.
  cliquer_feu();
  auto relu = rendu::analyser(lire(etat()));
  ASSERT_TRUE(relu);
  EXPECT_FALSE(relu->feu_vert);
  ASSERT_EQ(relu->missions.size(), 200u);
  // The cut takes the front of the list: 250 less 200 is 50, so m0 to m49 go and m50 comes first.
  EXPECT_EQ(relu->missions.front().id, "m50");
  // The event carries the count after the cut, 200, and not the 250 loaded.
  EXPECT_EQ(emis("vrix-bureau:rendus"), std::vector<std::string>{R"({"feuVert":false,"missions":200})"});
  ASSERT_EQ(emis("rendus").size(), 1u);
  EXPECT_EQ(json::parse(emis("rendus")[0])["missions"].size(), 200u);
  // The payload is itself JSON, a bare string, hence the quotes inside the expected text.
  EXPECT_EQ(emis("rendus-journal"), std::vector<std::string>{R"("feu vert éteint")"});
  EXPECT_NE(journal().find(" rendu : feu vert éteint\n"), std::string::npos);
  EXPECT_TRUE(lire(donnees() / "rendus-journal.txt").ends_with(" feu vert éteint\n"));
  EXPECT_FALSE(coche());

  // Off: the item asks for on, which does nothing.
  const std::string eteint = lire(etat());
  cliquer_feu();
  EXPECT_EQ(appeler("rendus", "rendus_feu_vert", R"({"oui":true})"), "null");
  EXPECT_EQ(lire(etat()), eteint);
  EXPECT_EQ(emis("vrix-bureau:rendus").size(), 1u);
  EXPECT_EQ(emis("rendus-journal").size(), 1u);

  // The stop command switches off again, whatever the light.
  EXPECT_EQ(appeler("rendus", "rendus_stop"), "null");
  // Switching off announces itself even when the light is already off, unlike asking for on.
  EXPECT_EQ(emis("vrix-bureau:rendus").size(), 2u);
  EXPECT_EQ(json::parse(appeler("rendus", "rendus_etat").value())["feu_vert"], false);
}

TEST_F(CommandesRendus, RelancerUneMissionALaMain) {
  // One mission cut short while running, then two that share the id `f`, the first done and the
  // second failed, and a last one already done.
  ecrire(etat(), etat_fichier(false, {mission("m1", "en_cours"), mission("f", "fini"), mission("f", "erreur"),
                                      mission("g", "fini")}));
  lancer();
  EXPECT_FALSE(coche());
  const auto vue = json::parse(appeler("rendus", "rendus_etat").value());
  // Nothing can still be running after a start, so the mission saved as `en_cours` comes back as
  // waiting.
  EXPECT_EQ(vue["missions"][0]["etat"], "en_attente");
  EXPECT_EQ(vue["journal"], json::array());
  EXPECT_FALSE(vue.contains("maitres"));

  EXPECT_EQ(appeler("rendus", "rendus_reessayer", R"({"id":"m1"})"), "null");
  auto relu = rendu::analyser(lire(etat()));
  ASSERT_TRUE(relu);
  const auto& m = relu->missions[0];
  EXPECT_EQ(m.etat, rendu::EtatMission::en_attente);
  // The three attempts go back to 0 and the 99 of `pas_avant` is removed, so neither holds the
  // mission back.
  EXPECT_EQ(m.tentatives, 0u);
  EXPECT_EQ(m.pas_avant, std::nullopt);
  EXPECT_EQ(m.message, "relancé à la main ; part au prochain moment calme");
  ASSERT_EQ(emis("rendus").size(), 1u);
  EXPECT_EQ(json::parse(emis("rendus")[0])["missions"][0]["etat"], "en_attente");
  // All four missions are counted, the done ones included.
  EXPECT_EQ(emis("vrix-bureau:rendus"), std::vector<std::string>{R"({"feuVert":false,"missions":4})"});
  EXPECT_NE(journal().find(" rendu : rendu m1 relancé à la main\n"), std::string::npos);

  // The done one of that id is passed over for the next.
  EXPECT_EQ(appeler("rendus", "rendus_reessayer", R"({"id":"f"})"), "null");
  relu = rendu::analyser(lire(etat()));
  // The search does not stop at the first match of the id: the done mission keeps its state and
  // the failed one after it is put back.
  EXPECT_EQ(relu->missions[1].etat, rendu::EtatMission::fini);
  EXPECT_EQ(relu->missions[2].etat, rendu::EtatMission::en_attente);

  // Nothing to put back: refused, yet saved and announced.
  for (const std::string id : {"g", "inconnu"}) {
    const auto n = emis("vrix-bureau:rendus").size();
    // Removed so that its return proves a save took place although the command answers an error.
    fs::remove(etat());
    EXPECT_EQ(appeler("rendus", "rendus_reessayer", json{{"id", id}}.dump()), erreur("Ce rendu n'est plus à relancer."));
    EXPECT_TRUE(fs::exists(etat())) << id;
    EXPECT_EQ(emis("vrix-bureau:rendus").size(), n + 1) << id;
    // Both events have been emitted equally often so far, so one count serves for the two.
    EXPECT_EQ(emis("rendus").size(), n + 1) << id;
  }
  EXPECT_EQ(journal().find("rendu g relancé"), std::string::npos);
}

// The sandbox's refusals come one after the other, and each step below supplies what the last one
// lacked: first a folder, then a Live session in it. Past those two, both the trial and a plain
// addition meet the general refusal.
TEST_F(CommandesRendus, EssaiEtAjoutRefuses) {
  lancer();
  const auto essai = [&] { return appeler("rendus", "rendus_essai"); };
  EXPECT_EQ(essai(), erreur("le bac à sable n'a pas de dossier sur ce Mac"));
  const fs::path demo = racine / "Bac";
  fs::create_directories(demo);
  registre::Registre r;
  // The second project has a session, the sandbox's folder none: the search must not take A.als
  // from the wrong project.
  r.projets = {{demo.string(), construction::projet_demo}, {(racine / "Autre").string(), "autre"}};
  ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  ecrire(racine / "Autre" / "A.als", "set");
  EXPECT_EQ(essai(), erreur("le bac à sable n'a pas de session Live"));
  ecrire(demo / "Bac Project" / "Bac.als", "set");
  EXPECT_EQ(essai(), erreur("les rendus automatiques sont mis de côté"));
  EXPECT_EQ(appeler("rendus", "rendus_ajouter", R"({"als":"/a.als","projet":null,"stems":true})"),
            erreur("les rendus automatiques sont mis de côté"));
  // A refused addition does not even create the state file.
  EXPECT_FALSE(fs::exists(etat()));
  // Nothing is late, which is an empty list and not an error.
  EXPECT_EQ(appeler("rendus", "rendus_en_retard"), "[]");
}

TEST_F(CommandesRendus, LaFileVueParLaPageDesRendus) {
  const essai::PluginsDuBac places(racine);
  const fs::path set = racine / "Musique/Album/Album Live.als";
  // The content is no real set; the queue's view does not need it to be one.
  ecrire(set, "pas un set");
  json attente = json::parse(mission("m2", "en_attente"));
  attente["als"] = set.string();
  attente["titre"] = "Album";
  // One failed mission and one waiting: the view below counts the second alone.
  ecrire(etat(), etat_fichier(false, {mission("m1", "erreur"), attente.dump()}));
  lancer();
  const auto vue = json::parse(appeler("rendus", "rendus_file").value());
  EXPECT_EQ(vue["total"], 1);
  // The waiting mission is set aside as a live version, yet it stays listed under its project with
  // that reason, so the page can show why it is not rendered.
  EXPECT_EQ(vue["retireesParLive"], 1);
  ASSERT_EQ(vue["projets"].size(), 1u);
  EXPECT_EQ(vue["projets"][0]["titre"], "Album");
  EXPECT_EQ(vue["projets"][0]["sessions"][0]["id"], "m2");
  EXPECT_EQ(vue["projets"][0]["sessions"][0]["raison"], "version live");
  // Reading changes nothing on disk.
  EXPECT_FALSE(fs::exists(donnees() / "rendus-choix.json"));
}

TEST_F(CommandesRendus, ChoixEtLigneDuJournal) {
  lancer();
  const fs::path fichier = donnees() / "rendus-choix.json";
  EXPECT_EQ(appeler("rendus", "rendus_choisir", R"({"genre":"projet","cle":"m/Album","rendre":false})"), "null");
  // Only the exact word `projet` names a project: with a capital, the choice lands among the
  // sessions.
  EXPECT_EQ(appeler("rendus", "rendus_choisir", R"({"genre":"Projet","cle":"s/Séance 2","rendre":true})"), "null");
  EXPECT_EQ(appeler("rendus", "rendus_choisir", R"({"genre":"session","cle":"s/","rendre":false})"), "null");
  // An excluded project is an entry in a list, while a session keeps its own true or false. The
  // whole text is compared, so indentation and key order count as well.
  EXPECT_EQ(lire(fichier),
            "{\n  \"rendre_live\": false,\n  \"projets_exclus\": [\n    \"m/Album\"\n  ],\n  \"sessions\": {\n"
            "    \"s/\": false,\n    \"s/Séance 2\": true\n  },\n  \"recopie_en_base\": false\n}");
  const std::string j = journal();
  // The line names what follows the key's first slash: `m/Album` gives « Album », and `s/` gives
  // an empty name.
  EXPECT_NE(j.find(" rendu : choix : projet « Album » ne sera pas rendu\n"), std::string::npos);
  EXPECT_NE(j.find(" rendu : choix : session « Séance 2 » à rendre\n"), std::string::npos);
  EXPECT_NE(j.find(" rendu : choix : session «  » ne sera pas rendu\n"), std::string::npos);
  EXPECT_EQ(emis("rendus-journal").size(), 3u);

  // The same value is written again, without a line.
  EXPECT_EQ(appeler("rendus", "rendus_live", R"({"oui":false})"), "null");
  // Removed so that the file's return shows the unchanged value was saved again.
  fs::remove(fichier);
  EXPECT_EQ(appeler("rendus", "rendus_live", R"({"oui":false})"), "null");
  EXPECT_TRUE(lire(fichier).starts_with("{\n  \"rendre_live\": false,"));
  EXPECT_EQ(appeler("rendus", "rendus_live", R"({"oui":true})"), "null");
  EXPECT_TRUE(lire(fichier).starts_with("{\n  \"rendre_live\": true,"));
  // Still the three lines of the choices: neither the repeated false nor the change to true added
  // one.
  EXPECT_EQ(emis("rendus-journal").size(), 3u);

  // A save that fails answers the system's text and writes no line.
  fs::remove(fichier);
  // A folder that is not empty stands where the file belongs, so it can be neither written to nor
  // replaced.
  fs::create_directories(fichier / "x");
  const auto r = appeler("rendus", "rendus_choisir", R"({"genre":"projet","cle":"m/B","rendre":false})");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The line belongs to a choice that was saved, so the failed one must not appear in the journal.
  EXPECT_EQ(journal().find("« B »"), std::string::npos);
}

}  // namespace
}  // namespace vrix::main
