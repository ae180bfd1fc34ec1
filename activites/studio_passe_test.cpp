/*
 * Runs complete studio passes, and the folder control, against a double of the service and real
 * folders on disk, then checks three traces: the application's log, the requests the double
 * received, and the saved configuration. The fixture installs default answers for the service's
 * procedures, and a test changes them through a map or by declaring a procedure again. A test
 * edits the configuration in memory and must write it to disk before running a pass, because the
 * pass takes nothing but the application. Log counts run over the whole test, while the double's
 * request journal can be emptied between passes.
 */
#include "activites/studio_passe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "activites/studio_tache.hpp"
#include "noyau/appli.hpp"
#include "service/etat_montee.hpp"
#include "tests/double/double_service.hpp"
#include "tests/enfant.hpp"
#include "tests/studio_essai.hpp"
#include "tests/tenues.hpp"

namespace vrix::studio {
namespace {

using namespace std::chrono_literals;
using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using nlohmann::json;

// Serves both as the configured start date and as the reference for folder creation times, so
// tests can place an artist just before it, exactly on it or after it.
constexpr std::uint64_t DEPUIS = 1'700'000'000;

// Shared ground for the pass and folder control tests. The double's handlers capture this object,
// so they read its fields at the moment of the call and not as they stood in SetUp.
class PasseStudio : public essai::StudioEssai {
 protected:
  // The base fixture comes first because the organisation, the studio folder and the double used
  // below belong to it. The configuration is saved here, so a test that changes nothing can run a
  // pass straight away.
  void SetUp() override {
    StudioEssai::SetUp();
    declarer_tables_du_studio();
    org = app->reglages().organisation_studio;
    config.racine = studio.string();
    config.actif = true;
    // With this set, traiter_projet sends a batch as soon as it holds one file, and the flag is
    // also handed to the wait for idleness.
    config.sans_attendre = true;
    sauver();
    // An artist missing from the map is answered as "inconnu", so a test declares just the artists
    // it wants recognised. The lookup happens at call time, which lets a test change an answer
    // between two passes.
    d->procedure("dossier_artiste_du_studio", {"p_studio", "p_dossier"}, [this](const AppelProcedure& a) {
      const auto nom = a.arguments["p_dossier"].get<std::string>();
      const auto it = reponses.find(nom);
      return ReponseRest{200, (it == reponses.end() ? json{{"etat", "inconnu"}} : it->second).dump(), {}};
    });
    // Filed on the service as asked: the project is no longer folderless.
    d->procedure("move_project", {"p_project", "p_folder"}, [this](const AppelProcedure& a) {
      // The row is really changed in the double's table. Answering success alone would leave the
      // project folderless there, and a second pass would ask for its artist again.
      d->base().en_une_fois([&a](auto& tables) {
        tables.modifier("projects", [&a](json& ligne) {
          if (ligne.value("id", "") != a.arguments["p_project"]) return false;
          ligne["folder_id"] = a.arguments["p_folder"];
          return true;
        });
      });
      return ReponseRest{200, "null", {}};
    });
    // These two procedures are checked by their arguments alone, so a bare null answer is enough
    // for both.
    for (const auto& [nom, args] : std::map<std::string, std::vector<std::string>>{
             {"partager_avec_le_studio", {"p_project", "p_org_studio", "p_dossier"}},
             {"studio_etat_artiste", {"p_studio", "p_dossier", "p_complet", "p_sessions"}}})
      d->procedure(nom, args, [](const AppelProcedure&) { return ReponseRest{200, "null", {}}; });
    // The id is fixed, so a test can follow it from the folder creation to the move_project calls
    // and the log line.
    d->procedure("creer_dossier_activite", {"p_org", "p_name", "p_parent"},
                 [](const AppelProcedure&) { return ReponseRest{200, R"({"id":"dossier-neuf"})", {}}; });
  }
  // Each test of this fixture also fails if essai::tenues returns anything for the log. The check
  // runs before the base teardown, while the application's log can still be read.
  void TearDown() override {
    EXPECT_TRUE(essai::tenues(journal_appli()).empty());
    StudioEssai::TearDown();
  }

  // Changes made to the config field reach a pass only after this write.
  void sauver() { ecrire(config_chemin(), texte_config(config)); }
  fs::path config_chemin() const { return donnees() / "studio-artists.json"; }
  // Drives the coroutine to its end and hands back its result: nothing when the pass went through,
  // otherwise the text of the pause.
  std::optional<std::string> passe() { return mener(passage_complet(*app)); }
  // Counts over the log of the whole test, earlier passes included. Still finding 1 after a second
  // pass therefore proves that the line was not written again.
  std::size_t fois(std::string_view morceau) const { return essai::occurrences(journal_appli(), morceau); }
  // A project folder holding its set and one sound.
  fs::path projet(const fs::path& relatif) {
    // The set takes the folder's name and both contents carry the relative path, so a project adds
    // exactly two non-empty files and two projects do not share the same contents.
    const fs::path p = studio / relatif;
    fs::create_directories(p);
    ecrire(p / (p.filename().string() + ".als"), "set " + relatif.string());
    ecrire(p / "kick.wav", "kick " + relatif.string());
    return p;
  }
  // Reads the titles from the requests, not from the answers, so refused attempts and retries are
  // listed too, in the order they were sent.
  std::vector<std::string> titres_crees() const {
    std::vector<std::string> t;
    for (const auto& v : d->journal())
      if (v.chemin == "/api/projet" && v.methode == "POST") t.push_back(json::parse(v.corps)["titre"]);
    return t;
  }
  // Matches a part of the path, whatever the method, and counts from the last time the double's
  // journal was emptied.
  std::size_t requetes(std::string_view chemin) const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.find(chemin) != std::string::npos) ++n;
    return n;
  }

  std::string org;
  Config config;
  // What the service answers for an artist, keyed by the folder name exactly as the pass sends it.
  std::map<std::string, json> reponses;
};

// Covers the listing of artists: hidden folders and plain files are left out, a linked folder
// counts under the link's own path, and the order is by bytes, so "Cy" comes before "a".
TEST_F(PasseStudio, LesDossiersDArtistes) {
  fs::create_directories(studio / ".cache");
  fs::create_directories(studio / "A");
  fs::create_directories(studio / "a");
  fs::create_directories(maison / "Ailleurs" / "Cy");
  fs::create_directory_symlink(maison / "Ailleurs" / "Cy", studio / "Cy");
  ecrire(studio / "notes.txt", "pas un artiste");
  using V = std::vector<fs::path>;
  EXPECT_EQ(dossiers_artistes(*app, studio, {}, std::nullopt), (V{studio / "A", studio / "Cy", studio / "a"}));
  // The name filter is case-sensitive: "A" does not bring in "a".
  EXPECT_EQ(dossiers_artistes(*app, studio, {"A"}, std::nullopt), V{studio / "A"});
  // Created before `depuis`, or at an unknown time: left out.
  nuage->fixer_creation(studio / "A", DEPUIS - 1);
  // Exactly on the limit is kept and one second earlier is not. "Cy" was given no creation time,
  // so it falls out as well.
  nuage->fixer_creation(studio / "a", DEPUIS);
  EXPECT_EQ(dossiers_artistes(*app, studio, {}, DEPUIS), V{studio / "a"});
  const auto absente = dossiers_artistes(*app, studio / "absent", {}, std::nullopt);
  ASSERT_FALSE(absente);
  EXPECT_EQ(absente.error(), "No such file or directory");
}

// The six projects cover the walk's cases. A set folder inside an outer project is listed itself,
// a project is found two levels down in "Vrac/Loin", and nothing under "Backup" or "Piste.logicx"
// is listed.
TEST_F(PasseStudio, LesProjetsDUnArtiste) {
  const fs::path ana = studio / "Ana";
  projet("Ana/Song Project/Song Project");
  ecrire(ana / "Song Project" / "Mix.wav", "mix");
  projet("Ana/Album 2/Untitled");
  projet("Ana/Demo");
  projet("Ana/Backup/Vieux");
  projet("Ana/Vrac/Loin/Idee");
  projet("Ana/Piste.logicx/Dedans");
  using V = std::vector<fs::path>;
  EXPECT_EQ(projets_de_l_artiste(ana), (V{ana / "Album 2" / "Untitled", ana / "Demo", ana / "Song Project" / "Song Project",
                                          ana / "Vrac" / "Loin" / "Idee"}));
}

// The story as a studio lives it: one artist known, one new since `depuis`;
// the first pass creates, files, shares, links and sends everything once,
// the next one asks nothing and sends nothing.
TEST_F(PasseStudio, DeuxArtistesTroisProjetsPuisRienDeNeuf) {
  config.depuis = DEPUIS;
  sauver();
  projet("Ana/Demo");
  projet("Bo/Album 2/Untitled");
  projet("Bo/Song Project/Song Project");
  // Ana is created exactly at the limit and Bo five seconds later, so both pass the date filter
  // and Ana comes first.
  nuage->fixer_creation(studio / "Ana", DEPUIS);
  nuage->fixer_creation(studio / "Bo", DEPUIS + 5);
  // Bo is given no answer and reads as "inconnu". With a start date set, that leads to a new
  // client folder instead of a refusal.
  reponses["Ana"] = {{"etat", "relie"}, {"dossierStudio", "d-ana"}, {"contact", "c-ana"}};

  EXPECT_EQ(passe(), std::nullopt);
  // A set folder called "Untitled" gives way to its parent's name, "Album 2", and "Song Project"
  // loses its suffix to become "Song".
  EXPECT_EQ(titres_crees(), (std::vector<std::string>{"Demo", "Album 2", "Song"})) << journal_appli();
  EXPECT_EQ(d->appels("creer_dossier_activite"),
            (std::vector<json>{{{"p_org", org}, {"p_name", "Bo"}, {"p_parent", nullptr}}}));
  EXPECT_EQ(fois("studio : « Bo » est un client de Bruma Loft (dossier dossier-neuf)"), 1u);
  // The moves follow the order of creation: index 0 is Ana's Demo, 1 is Bo's Album 2 and 2 is Bo's
  // Song. The checks below rely on these positions.
  const auto ranges = d->appels("move_project");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0]["p_folder"], "d-ana");
  EXPECT_EQ(ranges[1]["p_folder"], "dossier-neuf");
  // The client record, for the artist that has one.
  std::size_t fiches = 0;
  for (const auto& v : d->journal()) {
    if (v.chemin.find("project_contacts") == std::string::npos) continue;
    ++fiches;
    EXPECT_EQ(v.methode, "POST");
    // With this header a link that already exists is skipped by the service instead of being
    // reported as a conflict.
    EXPECT_EQ(v.entetes.at("prefer"), "resolution=ignore-duplicates,return=minimal");
    EXPECT_TRUE(v.entetes.at("authorization").starts_with("Bearer "));
    EXPECT_FALSE(v.entetes.at("apikey").empty());
    EXPECT_EQ(json::parse(v.corps), (json{{"project_id", ranges[0]["p_project"]}, {"contact_id", "c-ana"}, {"role", "client"}}));
  }
  EXPECT_EQ(fiches, 1u);
  EXPECT_EQ(fois("studio : projet « Demo » créé chez Bruma Loft, dans « Ana »"), 1u);
  const auto projets = registre::lire(*app)->projets;
  // The registry key is the inner set folder, even though the title came from the folder above it.
  EXPECT_EQ(projets.at((studio / "Bo" / "Album 2" / "Untitled").string()), ranges[1]["p_project"]);
  const auto etats = d->appels("studio_etat_artiste");
  ASSERT_EQ(etats.size(), 2u);
  EXPECT_EQ(etats[1], (json{{"p_studio", org}, {"p_dossier", "Bo"}, {"p_complet", true}, {"p_sessions", 2}}));
  // The figures on an artist's line are running totals of the pass: 3 is Ana's one project plus
  // Bo's two.
  EXPECT_EQ(fois("studio : « Bo » COMPLET ; fini (0.00 Go montés en tout, 3 projets créés, 0 erreurs)"), 1u);
  EXPECT_EQ(fois("studio : passage complet fini : 0.0 Go, 3 projets créés, 0 erreurs"), 1u);
  auto lu = lire_config(*app);
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->projets_crees, 3u);
  // Three projects with a set and a sound each make 6 files. The counters are read back from disk,
  // which shows that the pass saved them.
  EXPECT_EQ(lu->fichiers_montes, 6u);

  d->vider_journal();
  // Taken after the journal is emptied and just before the second pass, so the comparison holds
  // whether or not emptying it also clears the recorded calls.
  const auto demandes = d->appels("dossier_artiste_du_studio").size();
  horloge->avancer(600s);
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(d->appels("dossier_artiste_du_studio").size(), demandes);
  EXPECT_EQ(requetes("dossier_artiste_du_studio"), 0u);
  EXPECT_EQ(requetes("/api/depot/"), 0u) << journal_appli();
  EXPECT_EQ(requetes("/api/projet"), 0u);
  EXPECT_EQ(fois("studio : passage complet fini : 0.0 Go, 3 projets créés, 0 erreurs, 2 artistes sans rien de neuf"), 1u);

  // A registry project the service lists as folderless: its artist is asked again, and it is filed.
  d->base().en_une_fois([&](auto& tables) {
    // Undoes the filing of Bo's Song on the service alone, while the registry still ties the
    // folder to the project.
    tables.modifier("projects", [&](json& ligne) {
      if (ligne.value("id", "") != ranges[2]["p_project"]) return false;
      ligne["folder_id"] = nullptr;
      return true;
    });
  });
  EXPECT_EQ(passe(), std::nullopt);
  // One request, for Bo: Ana has nothing new and no folderless project, so she is still skipped,
  // as the count of 1 further down confirms.
  EXPECT_EQ(requetes("dossier_artiste_du_studio"), 1u);
  EXPECT_EQ(fois("studio : « " + (studio / "Bo" / "Song Project" / "Song Project").string() +
                 " » rangé dans le dossier de « Bo » (il n'avait pas de dossier)"),
            1u);
  EXPECT_EQ(fois("1 artistes sans rien de neuf"), 1u);
}

// An artist the service does not know, whose studio folder already exists
// under another spelling: the folder is found by name, and its client record linked.
TEST_F(PasseStudio, LeDossierDuClientTrouveParSonNom) {
  config.depuis = DEPUIS;
  sauver();
  projet("Bo/Demo");
  nuage->fixer_creation(studio / "Bo", DEPUIS);
  // Spaces and capitals differ from the folder "Bo" on disk, yet the two must match. The row sits
  // at the root of the studio's organisation and is not deleted.
  d->base().ajouter("project_folders", json::array({{{"id", "d-bo"}, {"name", " BO "}, {"org_id", org},
                                                     {"parent_id", nullptr}, {"deleted_at", nullptr}}}));
  // The contact is reached through the folder's id, since the matching answer for Bo names no
  // contact.
  d->base().ajouter("contacts", json::array({{{"id", "c-bo"}, {"org_id", org}, {"dossier_id", "d-bo"}}}));
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_TRUE(d->appels("creer_dossier_activite").empty());
  EXPECT_EQ(fois("studio : « Bo » est un client de Bruma Loft (dossier d-bo)"), 1u) << journal_appli();
  EXPECT_EQ(d->appels("move_project").at(0)["p_folder"], "d-bo");
  EXPECT_EQ(d->base().lire("project_contacts").size(), 1u);
}

TEST_F(PasseStudio, UnEssaiSurUnSeulArtisteCoupeLeFlux) {
  // Naming artists turns the pass into a trial, which ends with its own log line and switches the
  // studio off.
  config.seulement = {"A"};
  sauver();
  projet("A/Demo");
  // Differs from the chosen artist by case alone. Its project must not be created.
  projet("a/Autre");
  reponses["A"] = {{"etat", "nouveau"}, {"dossierStudio", "d-a"}};
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(titres_crees(), std::vector<std::string>{"Demo"});
  EXPECT_EQ(fois("studio : essai fini sur A : 0.00 Go, 2 fichiers, 1 projets créés, 0 erreurs ; la suite attend la vérification"), 1u)
      << journal_appli();
  ASSERT_TRUE(lire_config(*app));
  // The switch is read from disk, because the next pass goes by that copy and sends no request at
  // all.
  EXPECT_FALSE(lire_config(*app)->actif);
  // Switched off: the next pass does nothing.
  d->vider_journal();
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_TRUE(d->journal().empty());
}

// An artist that cannot upload is logged once per state, not once per pass. No start date is set
// here, so "inconnu" does not create a client.
TEST_F(PasseStudio, EtatsQuiNeMontentRienUneFoisParEtat) {
  projet("Ana/Demo");
  projet("Bo/Demo");
  // A state that is not a text reads "inconnu"; the name stays valid JSON.
  reponses["Bo"] = {{"etat", 7}};
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(fois("studio : « Ana » (inconnu) : rien ne monte"), 1u);
  EXPECT_EQ(fois("studio : « Bo » (inconnu) : rien ne monte"), 1u);
  // A new state for the same artist forms a new pair, so it is logged even though Ana was already
  // reported.
  reponses["Ana"] = {{"etat", "refuse"}};
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(fois("studio : « Ana » (refuse) : rien ne monte"), 1u);
  EXPECT_TRUE(titres_crees().empty());
  // A tied artist without a "dossierStudio" still uploads nothing, and gets a line of its own.
  reponses["Bo"] = {{"etat", "relie"}};
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(fois("studio : « Bo » : pas de dossier chez le studio, rien ne monte"), 1u);
}

TEST_F(PasseStudio, UnNomAGuillemetsEtSautDeLigneResteDuJson) {
  // Quotes and a line break are legal in a folder name and must be escaped in the request. Both
  // procedures have to receive the name back unchanged.
  const std::string nom = "Le \"Duo\"\nBis";
  projet(fs::path(nom) / "Demo");
  reponses[nom] = {{"etat", "nouveau"}, {"dossierStudio", "d-duo"}};
  EXPECT_EQ(passe(), std::nullopt);
  ASSERT_EQ(d->appels("dossier_artiste_du_studio").size(), 1u);
  EXPECT_EQ(d->appels("dossier_artiste_du_studio")[0]["p_dossier"], nom);
  EXPECT_EQ(d->appels("studio_etat_artiste").at(0)["p_dossier"], nom);
}

TEST_F(PasseStudio, SessionExpireeAuRapprochement) {
  projet("Ana/Demo");
  // Takes the place of the answer installed in SetUp for this test.
  d->procedure("dossier_artiste_du_studio", {"p_studio", "p_dossier"},
               [](const AppelProcedure&) { return ReponseRest{401, R"({"message":"JWT expired"})", {}}; });
  // A value other than zero makes the comparison below meaningful: the expired session must leave
  // the saved counters as they were, without adding an error.
  config.erreurs = 4;
  sauver();
  const auto fin = passe();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->starts_with("session expirée (dossier_artiste_du_studio refusé (401 Unauthorized)")) << *fin;
  EXPECT_EQ(lire_config(*app), config);
  EXPECT_TRUE(titres_crees().empty());
}

// Unlike an expired session during matching, a 401 on creation does not end the pass. The two
// projects are tried twice each, hence 4 requests, but each counts as a single error.
TEST_F(PasseStudio, CreationRefuseeDeuxFoisPourLeJeton) {
  projet("Ana/Demo");
  projet("Ana/Autre");
  reponses["Ana"] = {{"etat", "relie"}, {"dossierStudio", "d-ana"}};
  d->reponse_site("/api/projet", 401, "application/json", R"({"message":"JWT expired"})");
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(titres_crees().size(), 4u);
  EXPECT_EQ(fois("studio : « Ana/Demo » : création refusée (création du projet « Demo » refusée (401 Unauthorized)"), 1u)
      << journal_appli();
  const auto etats = d->appels("studio_etat_artiste");
  // The artist is still reported, incomplete and with both project folders counted as sessions.
  ASSERT_EQ(etats.size(), 1u);
  EXPECT_EQ(etats[0]["p_complet"], false);
  EXPECT_EQ(etats[0]["p_sessions"], 2);
  EXPECT_EQ(lire_config(*app)->erreurs, 2u);
  EXPECT_EQ(fois("studio : « Ana » en cours ; fini (0.00 Go montés en tout, 0 projets créés, 2 erreurs)"), 1u);
}

// Five project folders, one of which the service will not create (its title
// is taken): the artist is reported incomplete, with its five sessions.
TEST_F(PasseStudio, CinqDossiersDontUnPasCree) {
  reponses["Ana"] = {{"etat", "relie"}, {"dossierStudio", "d-ana"}};
  for (const char* nom : {"A", "B", "C", "D", "E"}) projet(fs::path("Ana") / nom);
  // A live project of the studio already holds the title "C", so that creation is refused while
  // the other four go through.
  d->base().ajouter("projects", json::array({{{"id", "deja"}, {"title", "C"}, {"org_id", org}, {"deleted_at", nullptr}}}));
  EXPECT_EQ(passe(), std::nullopt);
  const auto etats = d->appels("studio_etat_artiste");
  ASSERT_EQ(etats.size(), 1u);
  EXPECT_EQ(etats[0], (json{{"p_studio", org}, {"p_dossier", "Ana"}, {"p_complet", false}, {"p_sessions", 5}}));
  EXPECT_EQ(fois("studio : « Ana/C » : création refusée (« C » existe déjà sur VRIX"), 1u) << journal_appli();
  EXPECT_EQ(lire_config(*app)->projets_crees, 4u);
  EXPECT_EQ(lire_config(*app)->erreurs, 1u);
}

// A root that cannot be listed ends the pass, and the system's own text is handed back as the
// reason for the pause.
TEST_F(PasseStudio, UneRacineIllisibleArreteLaPasse) {
  config.racine = (studio / "absent").string();
  sauver();
  EXPECT_EQ(passe(), "No such file or directory");
}

// Sixty projects already tied: their organisations come in two reads of at
// most fifty ids, and each line goes out with its project's organisation.
TEST_F(PasseStudio, SoixanteProjetsLusEnDeuxFois) {
  reponses["Ana"] = {{"etat", "relie"}, {"dossierStudio", "d-ana"}};
  auto lignes = json::array();
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    relier(projet(fmt::format("Ana/Chanson {:02}", i)), id);
    lignes.push_back({{"id", id}, {"org_id", i == 59 ? "autre" : org}, {"title", id}, {"deleted_at", nullptr}});
  }
  d->base().ajouter("projects", lignes);
  OutilsProjet outils = outils_reels();
  // Stands in for the upload so the test sends no file. It has to empty the batch itself, because
  // traiter_projet keeps filling the same one after the call.
  outils.monter = [](std::string, Appli&, std::vector<FichierAMonter>& lot, Config&, miroir::Acces&,
                     etat_montee::Ligne&) -> asio::awaitable<void> {
    lot.clear();
    co_return;
  };
  EXPECT_EQ(mener(passage_complet(*app, outils)), std::nullopt);
  std::vector<std::size_t> tailles;
  for (const auto& v : d->journal()) {
    const auto at = v.cible.find("id=in.");
    if (!v.chemin.ends_with("/projects") || at == std::string::npos) continue;
    // An id contains four hyphens, so hyphens divided by four give the number of ids: 200 make 50
    // and 40 make 10.
    tailles.push_back(static_cast<std::size_t>(std::count(v.cible.begin() + static_cast<std::ptrdiff_t>(at), v.cible.end(), '-')) / 4);
  }
  EXPECT_EQ(tailles, (std::vector<std::size_t>{50, 10}));
  const auto publiees = etat_montee::prendre_lignes(*app);
  ASSERT_EQ(publiees.size(), 60u);
  EXPECT_EQ(publiees[0].org, org);
  EXPECT_EQ(publiees[59].org, "autre");
  EXPECT_TRUE(titres_crees().empty());
  EXPECT_EQ(d->appels("studio_etat_artiste").at(0)["p_sessions"], 60);
}

// ---- The folder control ---------------------------------------------------------------

class ControleStudio : public PasseStudio {};

// Four cases: p1 is in a folder of the studio, p2 in one of another organisation, p3 in a folder
// that does not exist and with a title that is not a text, and p4 in no folder.
TEST_F(ControleStudio, AlertesPuisResume) {
  d->base().ajouter("project_folders", json::array({{{"id", "f1"}, {"org_id", org}}, {{"id", "x"}, {"org_id", "autre"}}}));
  d->base().ajouter("projects", json::array({{{"id", "p1"}, {"org_id", org}, {"title", "Bon"}, {"folder_id", "f1"}, {"deleted_at", nullptr}},
                                             {{"id", "p2"}, {"org_id", org}, {"title", "Perdu"}, {"folder_id", "x"}, {"deleted_at", nullptr}},
                                             {{"id", "p3"}, {"org_id", org}, {"title", 5}, {"folder_id", "y"}, {"deleted_at", nullptr}},
                                             {{"id", "p4"}, {"org_id", org}, {"title", "Libre"}, {"folder_id", nullptr}, {"deleted_at", nullptr}}}));
  // Alerts are logged and do not count as a failure, so the control still returns nothing.
  EXPECT_EQ(mener(controle_dossiers(*app)), std::nullopt);
  EXPECT_EQ(fois("studio : ALERTE « Perdu » est rangé dans un dossier hors du studio (x)"), 1u) << journal_appli();
  EXPECT_EQ(fois("studio : ALERTE « ? » est rangé dans un dossier hors du studio (y)"), 1u);
  // The closing line that declares everything in order must be absent once there has been an
  // alert.
  EXPECT_EQ(fois("tous dans les dossiers du studio"), 0u);
}

// With no project at all the control still writes its line, with a count of 0. Adding one
// well-filed project changes that count to 1.
TEST_F(ControleStudio, ToutEstRangeOuRien) {
  EXPECT_EQ(mener(controle_dossiers(*app)), std::nullopt);
  EXPECT_EQ(fois("studio : contrôle des dossiers, 0 projets rangés, tous dans les dossiers du studio"), 1u);
  d->base().ajouter("project_folders", json::array({{{"id", "f1"}, {"org_id", org}}}));
  d->base().ajouter("projects", json::array({{{"id", "p1"}, {"org_id", org}, {"title", "Bon"}, {"folder_id", "f1"}, {"deleted_at", nullptr}}}));
  EXPECT_EQ(mener(controle_dossiers(*app)), std::nullopt);
  EXPECT_EQ(fois("studio : contrôle des dossiers, 1 projets rangés, tous dans les dossiers du studio"), 1u);
}

}  // namespace
}  // namespace vrix::studio
