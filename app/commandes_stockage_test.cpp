/*
 * Drives the storage commands from JSON arguments to JSON reply, then checks what they left on
 * disk, in the journal and in the fake cloud. SurfaceStockage sends a call through the
 * application's own command table and waits for the answer. GarderSurLeMac adds a home, a bundle
 * and a registry for the keeping command, while OriginesStockage calls through the desktop to
 * check who gets an answer. Replies and errors are mostly compared as exact texts, so key order,
 * accents and punctuation all count.
 */
#include "app/commandes_stockage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "miroir/inventaire.hpp"
#include "miroir/reglages_stockage.hpp"
#include "miroir/stockage.hpp"
#include "plateforme/attributs.hpp"
#include "plateforme/pages_locales.hpp"
#include "service/fichiers.hpp"
#include "service/json_strict.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/demarrage.hpp"
#include "tests/registre_essai.hpp"
#include "tests/enfant.hpp"

namespace vrix::main {
namespace {

using nlohmann::json;

// What the window "principale" must receive for settings, pass and keeping. The storage view is
// answered there too.
const Resultat<std::string> REFUS = std::unexpected(std::string(REFUS_PAGE_DU_SITE));

// The command surface of the application's table, answered in place.
class SurfaceStockage : public essai::RegistreEssai {
 protected:
  Resultat<std::string> appeler(const std::string& fenetre, const std::string& nom, const json& arguments) {
    return appeler_texte(fenetre, nom, arguments.dump());
  }
  // Takes the arguments as raw text because a json object cannot hold the same key twice, which
  // the bad-argument cases need.
  Resultat<std::string> appeler_texte(const std::string& fenetre, const std::string& nom,
                                      const std::string& arguments) {
    std::promise<Resultat<std::string>> reponse;
    auto f = reponse.get_future();
    const bool pris = repartir(
        *app, {fenetre, std::string(plateforme::ORIGINE_LOCALE), nom, arguments},
        [&reponse](Resultat<std::string> r) { reponse.set_value(std::move(r)); }, commandes());
    EXPECT_TRUE(pris) << nom;
    // Blocks until the callback has run, which also keeps the promise alive for the reference the
    // callback holds.
    return f.get();
  }
  static Resultat<std::string> erreur(std::string texte) { return std::unexpected(std::move(texte)); }
};

// ---- stockage_regler

struct CasRegler {
  std::string nom;
  json reglages;
  // The exact reply text, with keys in the order the command writes them.
  std::string reponse;
};

TEST_F(SurfaceStockage, ReglerBorneStockeEtRepond) {
  // Values out of range are pulled to the nearest bound: 0 days becomes 1, 1000 becomes 365,
  // 250000 becomes 100000 and 80 becomes 50. Missing keys take the defaults true, 30, 0 and 5. An
  // array fills the fields by position, so [false,7] sets actif and delai_jours and leaves the
  // other two at their defaults.
  const std::vector<CasRegler> cas = {
      {"délai seul", {{"delai_jours", 0}}, R"({"actif":true,"delai_jours":1,"limite_go":0,"derniers":5})"},
      {"au-delà des bornes",
       {{"delai_jours", 1000}, {"limite_go", 250000}, {"derniers", 80}},
       R"({"actif":true,"delai_jours":365,"limite_go":100000,"derniers":50})"},
      {"clé inconnue ignorée",
       {{"actif", false}, {"inconnue", "x"}},
       R"({"actif":false,"delai_jours":30,"limite_go":0,"derniers":5})"},
      {"vide", json::object(), R"({"actif":true,"delai_jours":30,"limite_go":0,"derniers":5})"},
      {"tableau", json::array({false, 7}), R"({"actif":false,"delai_jours":7,"limite_go":0,"derniers":5})"},
      {"tableau entier", json::array({true, 400, 7, 51}),
       R"({"actif":true,"delai_jours":365,"limite_go":7,"derniers":50})"},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(appeler("envois", "stockage_regler", {{"reglages", c.reglages}}), c.reponse) << c.nom;
    // The file holds what the reply says, and reads back the same.
    const auto stocke = commun::lire_json_strict(lire(donnees() / "stockage.json"));
    ASSERT_TRUE(stocke) << c.nom;
    // The reply is parsed and dumped again to bring both sides to one layout: the file is
    // indented, and nlohmann::json sorts keys, which puts derniers before limite_go.
    EXPECT_EQ(stocke->dump(), json::parse(c.reponse).dump()) << c.nom;
    EXPECT_EQ(stockage::en_json(stockage::lire_reglages(*app)).dump(), c.reponse) << c.nom;
  }
}

TEST_F(SurfaceStockage, ReglerEcritUnFichierJoliEtUneLigne) {
  // The keys are sent out of order and without delai_jours; the reply and the file must still use
  // the fixed order and the default of 30.
  EXPECT_EQ(appeler("envois", "stockage_regler", {{"reglages", {{"derniers", 2}, {"actif", false}, {"limite_go", 9}}}}),
            R"({"actif":false,"delai_jours":30,"limite_go":9,"derniers":2})");
  // Pins the layout byte for byte: two spaces of indentation and no line break at the end.
  EXPECT_EQ(lire(donnees() / "stockage.json"),
            "{\n  \"actif\": false,\n  \"delai_jours\": 30,\n  \"limite_go\": 9,\n  \"derniers\": 2\n}");
  EXPECT_NE(
      journal().find(" stockage : réglages Reglages { actif: false, delai_jours: 30, limite_go: 9, derniers: 2 }\n"),
      std::string::npos)
      << journal();
  // No temporary file left beside it.
  std::vector<std::string> noms;
  for (const auto& e : fs::directory_iterator(donnees())) noms.push_back(e.path().filename().string());
  // Counts by prefix, so a leftover named after the file with a suffix would raise the count to 2.
  EXPECT_EQ(std::ranges::count_if(noms, [](const std::string& n) { return n.starts_with("stockage.json"); }), 1);
}

TEST_F(SurfaceStockage, ReglerRefuseLesMauvaisArgumentsSansRienEcrire) {
  const auto invalide = [](std::string_view raison) {
    // The text around the reason comes from the platform's own helper, so these cases pin the
    // reason alone.
    return Resultat<std::string>(std::unexpected(plateforme::argument_invalide("stockage_regler", "reglages", raison)));
  };
  // A repeated key is refused even when the key is unknown, whereas a single unknown key is
  // ignored in the test of the bounds. Numbers given as text, negative or fractional are refused
  // rather than converted, and an array may hold at most four values.
  const std::vector<std::pair<std::string, Resultat<std::string>>> cas = {
      {R"({"reglages":{"actif":false,"actif":true}})", invalide("struct Reglages attendu : clé en double")},
      {R"({"reglages":{"delai_jours":3,"x":1,"x":1}})", invalide("struct Reglages attendu : clé en double")},
      {R"({"reglages":{"delai_jours":-3}})",
       invalide("struct Reglages attendu : delai_jours n'est pas un entier de 0 à 4294967295")},
      {R"({"reglages":{"limite_go":"10"}})",
       invalide("struct Reglages attendu : limite_go n'est pas un entier de 0 à 4294967295")},
      {R"({"reglages":{"derniers":2.5}})",
       invalide("struct Reglages attendu : derniers n'est pas un entier de 0 à 4294967295")},
      {R"({"reglages":{"actif":1}})", invalide("struct Reglages attendu : actif n'est pas un booléen")},
      {R"({"reglages":[true,1,2,3,4]})", invalide("struct Reglages attendu : quatre valeurs au plus")},
      {R"({"reglages":"tout"})", invalide("struct Reglages attendu : ni objet ni tableau")},
      {R"({"reglages":null})", invalide("struct Reglages attendu")},
      {R"({})", invalide("absent")},
  };
  for (const auto& [arguments, attendu] : cas) {
    EXPECT_EQ(appeler_texte("envois", "stockage_regler", arguments), attendu) << arguments;
    // Decoding comes before the guard.
    EXPECT_EQ(appeler_texte("principale", "stockage_regler", arguments), attendu) << arguments;
  }
  // Checked once after all the calls from both windows: none of them may have created the file or
  // logged a change.
  EXPECT_FALSE(fs::exists(donnees() / "stockage.json"));
  EXPECT_EQ(journal().find("stockage : réglages"), std::string::npos);
}

TEST_F(SurfaceStockage, ReglerRefuseLaPrincipaleEtSansDossierDeDonnees) {
  // The arguments are valid here, so the refusal comes from the window and not from decoding.
  EXPECT_EQ(appeler("principale", "stockage_regler", {{"reglages", {{"actif", false}}}}), REFUS);
  EXPECT_FALSE(fs::exists(donnees() / "stockage.json"));
  EXPECT_EQ(journal().find("stockage : réglages"), std::string::npos);
  // The data folder cannot be made under a file.
  ecrire(racine / "fichier", "");
  definir("XDG_DATA_HOME", (racine / "fichier" / "share").string());
  EXPECT_EQ(appeler("envois", "stockage_regler", {{"reglages", {{"actif", false}}}}),
            erreur("Dossier des données introuvable."));
}

// The writer of the test below, in a process of its own: run through exec, so
// that it owns no lock that another thread of the test held at fork time.
TEST(ReglagesEcrivain, DISABLED_EcritSansFin) {
  // The path comes through the environment, set by the test that starts this one. The DISABLED_
  // prefix keeps the endless loop out of ordinary runs.
  const char* chemin = std::getenv("VRIX_ESSAI_STOCKAGE");
  ASSERT_NE(chemin, nullptr);
  for (std::uint32_t n = 0;; ++n) {
    // The counter drives every field within its upper bound, so successive records differ: n = 4
    // gives true, 5, 4 and 4. The length of the file changes too as the numbers grow.
    ASSERT_TRUE(stockage::enregistrer_reglages(
        chemin, {.actif = n % 2 == 0, .delai_jours = 1 + n % 365, .limite_go = n % 100001, .derniers = n % 51}));
  }
}

// The parent polls until limite_go passes 3. The writer sets it from a counter that starts at 0,
// so at least five records have been written before the kill, which then lands at an arbitrary
// point of the loop.
TEST_F(SurfaceStockage, UnEcrivainTueEnPleineEcritureNeLaissePasDeFichierDechire) {
  const fs::path chemin = donnees() / "stockage.json";
  fs::create_directories(donnees());
  const pid_t enfant =
      essai::relancer_essai("ReglagesEcrivain.DISABLED_EcritSansFin", {"VRIX_ESSAI_STOCKAGE=" + chemin.string()});
  // A failed start has to stop the test here: kill with a pid of -1 would signal every process
  // this user may signal.
  ASSERT_GE(enfant, 0);
  // Each write waits for the disk: on a busy machine a few take seconds.
  EXPECT_TRUE(essai::attendre([&] { return stockage::lire_reglages(*app).limite_go > 3; }, std::chrono::seconds(120)));
  ::kill(enfant, SIGKILL);
  int statut = 0;
  // Waiting for the child guarantees that nothing writes the file any more when it is read below.
  ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
  // Tells death by the signal from an exit of its own, such as a failed assertion in the writer.
  EXPECT_TRUE(WIFSIGNALED(statut));
  // Whole: it reads back as a record and is that record's own bytes.
  const std::string contenu = lire(chemin);
  const auto j = commun::lire_json_strict(contenu);
  ASSERT_TRUE(j) << contenu;
  const auto r = stockage::decoder_reglages(*j);
  ASSERT_TRUE(r) << contenu;
  EXPECT_EQ(stockage::en_json(*r).dump(2), contenu);
}

// ---- stockage_etat

TEST_F(SurfaceStockage, EtatPasseTelQuel) {
  // The fake cloud's figure must come back unchanged as "libres".
  nuage->fixer_place_libre(42);
  ecrire(donnees() / "stockage.json", R"({"limite_go":3})");
  // Keys are in alphabetical order here, inside "reglages" as well, unlike the reply of
  // stockage_regler. With no project registered all the counts are 0, and the one stored setting
  // is completed with the defaults.
  EXPECT_EQ(appeler("envois", "stockage_etat", json::object()),
            R"({"a_liberer":0,"gardes":0,"libres":42,"octets":0,"octets_a_liberer":0,"projets":0,"quarantaine":0,)"
            R"("reglages":{"actif":true,"delai_jours":30,"derniers":5,"limite_go":3}})");
  EXPECT_EQ(appeler("principale", "stockage_etat", json::object()), appeler("envois", "stockage_etat", json::object()));
}

// ---- stockage_passer

TEST_F(SurfaceStockage, PasserDepuisLaPrincipaleEstRefuseSansRienFaire) {
  EXPECT_EQ(appeler("principale", "stockage_passer", json::object()), REFUS);
  EXPECT_EQ(lire(donnees() / "journal.txt").find("stockage"), std::string::npos);
  // Real at once, never a dry run; its own counts.
  EXPECT_EQ(appeler("envois", "stockage_passer", json::object()), R"({"projets":0,"octets":0})");
  // The command calls the pass with true, unlike the scheduled task, and must not leave this file
  // behind.
  EXPECT_FALSE(fs::exists(donnees() / "stockage-premier-passage.json"));
}

// ---- garder_sur_le_mac

// HOME three components deep, as /home/<user>; the library at its "VRIX".
class GarderSurLeMac : public SurfaceStockage {
 protected:
  void SetUp() override {
    SurfaceStockage::SetUp();
    // The root counts as a component, so /home/user has three. The search for a kept folder above
    // depends on that depth: racine/Musique has four components, racine/VRIX/Studio has five.
    ASSERT_EQ(std::distance(racine.begin(), racine.end()), 3) << racine;
    definir("HOME", racine.string());
    act = racine / "VRIX" / "Studio";
    garder = maison / ".local/share" / std::string(fichiers::GROUPE) / "garder.json";
    paquet = racine / "Vrix.app";
  }
  // The bundle with the extension and, when `outil`, a domain tool that
  // notes its arguments and prints two lines between blanks.
  void installer_paquet(bool outil) {
    // An empty extension folder is enough for the command to take the Finder location step.
    fs::create_directories(paquet / "Contents/PlugIns/Vrix Fichiers.appex");
    if (outil) {
      const fs::path script = paquet / "Contents/MacOS/vrix-fichiers-domaine";
      // Each run appends its arguments as one line, which lets a test count the calls. The noise
      // on the error stream and the exit code 3 are deliberate: the command must use the standard
      // output and ignore both.
      ecrire(script, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nprintf '  domaine signalé\\nseconde ligne \\n\\n'\n"
                                 "echo bruit >&2\nexit 3\n",
                                 (racine / "appels").string()));
      // Without the execute permission the script could not be started as the tool.
      fs::permissions(script, fs::perms::owner_all);
    }
    app->gerer(fichiers::Paquet{paquet});
  }
  void relier(const std::map<std::string, std::string>& projets) {
    registre::Registre r;
    r.projets = projets;
    // Writes a whole new registry from folder to project id, so entries from an earlier call do
    // not remain.
    ecrire(dossier_json(), registre::serialiser(r));
  }
  Resultat<std::string> garder_(const std::string& projet, bool oui, const std::string& fenetre = "envois") {
    return appeler(fenetre, "garder_sur_le_mac", {{"projet", projet}, {"oui", oui}});
  }
  // Gives "1" for a pinned folder and nothing once the attribute has been removed.
  static std::optional<std::string> epingle(const fs::path& p) {
    return plateforme::lire_attribut(p, "user.com.apple.fileprovider.pinned#PX");
  }
  static bool marque(const fs::path& d) { return fs::exists(d / ".garder-sur-le-mac"); }

  // Paths set by SetUp. The bundle exists on disk just in the tests that create it.
  fs::path act, garder, paquet;
};

TEST_F(GarderSurLeMac, GarderPuisRendreAvecLOutil) {
  installer_paquet(true);
  const fs::path vide = act / "Alpha";
  const fs::path plein = act / "Zed";
  // A folder holding no more than .DS_Store counts as empty, so Alpha loses to Zed although it
  // sorts first. Aaa is registered for the same project but does not exist, so it is not a
  // candidate.
  ecrire(vide / ".DS_Store", "");
  ecrire(plein / "Zed.als", "set");
  relier({{(act / "Aaa").string(), "p1"},
          {vide.string(), "p1"},
          {plein.string(), "p1"},
          {(act / "Autre").string(), "p2"}});
  // The repeated id checks that keeping removes both copies before it appends one.
  ecrire(garder, R"(["p:p1","p:p2","p:p1"])");

  EXPECT_EQ(garder_("p1", true), "null");
  EXPECT_EQ(lire(garder), R"(["p:p2","p:p1"])");
  EXPECT_EQ(lire(racine / "appels"), "--signaler\n");
  // The non-empty folder, though its name sorts last.
  EXPECT_TRUE(marque(plein));
  EXPECT_FALSE(marque(vide));
  EXPECT_EQ(epingle(plein), "1");
  // None of the files was marked as a placeholder, so keeping must not ask for a download.
  EXPECT_TRUE(nuage->demandes().empty());
  EXPECT_NE(journal().find(" garder sur ce Mac : emplacement VRIX, projet p1 domaine signalé\nseconde ligne\n"),
            std::string::npos)
      << journal();
  EXPECT_NE(journal().find(fmt::format(" garder sur ce Mac : « {} » gardé\n", plein.string())), std::string::npos);

  EXPECT_EQ(garder_("p1", false), "null");
  // The other project's entry must survive both calls.
  EXPECT_EQ(lire(garder), R"(["p:p2"])");
  EXPECT_EQ(lire(racine / "appels"), "--signaler\n--signaler\n");
  EXPECT_FALSE(marque(plein));
  EXPECT_EQ(epingle(plein), std::nullopt);
  EXPECT_NE(journal().find(fmt::format(" garder sur ce Mac : « {} » rendu à la règle de place\n", plein.string())),
            std::string::npos);
}

TEST_F(GarderSurLeMac, LaListeDuConteneurRepartDeRien) {
  installer_paquet(true);
  ecrire(act / "Un" / "a.wav", "a");
  relier({{(act / "Un").string(), "p1"}});
  // In turn: an empty file, an object, an array with a number in it and a cut array. Each one is
  // read as an empty list, so "p:p2" is lost and the kept project stands alone.
  for (const char* illisible : {"", R"({"p:p1":1})", R"(["p:p2",3])", "[\"p:p2\""}) {
    ecrire(garder, illisible);
    EXPECT_EQ(garder_("p1", true), "null") << illisible;
    EXPECT_EQ(lire(garder), R"(["p:p1"])") << illisible;
  }
  fs::remove_all(garder.parent_path());
  // Giving back with no container folder creates the folder and writes an empty array rather than
  // leaving the file out.
  EXPECT_EQ(garder_("p1", false), "null");
  EXPECT_EQ(lire(garder), "[]");
  // Texts are kept as the extension wrote them, escapes included.
  ecrire(garder, R"(["a\"b","é\n"])");
  EXPECT_EQ(garder_("p1", true), "null");
  EXPECT_EQ(lire(garder), R"(["a\"b","é\n","p:p1"])");
}

TEST_F(GarderSurLeMac, SansExtensionRienNiLigneNiOutil) {
  // The bundle has a place for tools but no extension, so the location step is skipped as a whole:
  // no list, no tool run and no line in the journal. The local folder is kept all the same.
  fs::create_directories(paquet / "Contents/MacOS");
  app->gerer(fichiers::Paquet{paquet});
  ecrire(act / "Un" / "a.wav", "a");
  relier({{(act / "Un").string(), "p1"}});
  EXPECT_EQ(garder_("p1", true), "null");
  EXPECT_FALSE(fs::exists(garder));
  EXPECT_FALSE(fs::exists(racine / "appels"));
  EXPECT_EQ(journal().find("emplacement VRIX"), std::string::npos);
  EXPECT_TRUE(marque(act / "Un"));
}

TEST_F(GarderSurLeMac, SansOutilLaListeChangeEtLaCommandeReussit) {
  installer_paquet(false);
  ecrire(act / "Un" / "a.wav", "a");
  relier({{(act / "Un").string(), "p1"}, {(act / "Parti").string(), "p2"}});
  // The missing tool is reported in the journal, yet the command answers null because the local
  // folder could be kept.
  EXPECT_EQ(garder_("p1", true), "null");
  EXPECT_EQ(lire(garder), R"(["p:p1"])");
  EXPECT_NE(journal().find(" garder sur ce Mac : emplacement VRIX, projet p1 refusé (pas d'emplacement VRIX)\n"),
            std::string::npos)
      << journal();
  // Only folders gone: the list keeps its change, the call fails.
  EXPECT_EQ(garder_("p2", true), erreur("Ce projet n'a pas de dossier sur ce Mac."));
  EXPECT_EQ(lire(garder), R"(["p:p1","p:p2"])");
  // A project absent from the registry gets the same error as one whose folders are gone, when
  // giving back as well.
  EXPECT_EQ(garder_("p3", false), erreur("Ce projet n'a pas de dossier sur ce Mac."));
}

TEST_F(GarderSurLeMac, SeulesLesCoquillesSontDemandees) {
  const fs::path un = act / "Un";
  // This file has content and is not marked, so it must not be asked for. Of the four paths marked
  // below, b.wav and c.wav are real files inside the project. The other two are a link and a file
  // reached through a linked folder, and the walk follows neither.
  ecrire(un / "a.wav", "a");
  ecrire(un / "Sons" / "b.wav", "");
  ecrire(un / "c.wav", "");
  ecrire(racine / "Dehors" / "d.wav", "");
  fs::create_symlink(racine / "Dehors" / "d.wav", un / "lien.wav");
  fs::create_directory_symlink(racine / "Dehors", un / "Dehors");
  for (const auto& c : {un / "Sons" / "b.wav", un / "c.wav", racine / "Dehors" / "d.wav", un / "lien.wav"})
    nuage->marquer(c);
  relier({{un.string(), "p1"}});
  EXPECT_EQ(garder_("p1", true), "null");
  auto demandes = nuage->demandes();
  // Sorted because a directory is listed in no fixed order.
  std::ranges::sort(demandes);
  using D = std::pair<std::string, fs::path>;
  // An exact match, so a second request for the same file would fail the test too.
  EXPECT_EQ(demandes, (std::vector<D>{{"telecharger", un / "Sons" / "b.wav"}, {"telecharger", un / "c.wav"}}));
}

TEST_F(GarderSurLeMac, RendreSousUnDossierGardeNommeCeDossier) {
  const fs::path un = act / "Un";
  ecrire(un / "a.wav", "a");
  // This marker sits on the parent, which holds the project whatever the project's own marker
  // says.
  ecrire(act / ".garder-sur-le-mac", "");
  // Directly in a folder of the home: its parent has four components and is never looked at.
  const fs::path seul = racine / "Musique" / "Seul";
  ecrire(seul / "s.wav", "s");
  ecrire(racine / "Musique" / ".garder-sur-le-mac", "");
  relier({{un.string(), "p1"}, {seul.string(), "p2"}});
  EXPECT_EQ(garder_("p1", true), "null");
  ASSERT_TRUE(marque(un));
  EXPECT_EQ(garder_("p1", false),
            erreur("Son dossier « Studio » est gardé sur ce Mac : c'est lui qu'il faut décocher."));
  // The refusal arrives after the project's own marker and pin have been removed, and they stay
  // removed.
  EXPECT_FALSE(marque(un));
  EXPECT_EQ(epingle(un), std::nullopt);
  // The command returns the error before it reaches its closing journal line.
  EXPECT_EQ(journal().find("rendu à la règle de place"), std::string::npos);
  EXPECT_EQ(garder_("p2", false), "null");
}

TEST_F(GarderSurLeMac, UneMarqueImpossibleDitPourquoi) {
  const fs::path un = act / "Un";
  ecrire(un / "a.wav", "a");
  // A folder in place of the marker: it cannot be written, nor removed as a file.
  fs::create_directories(un / ".garder-sur-le-mac" / "plein");
  relier({{un.string(), "p1"}});
  EXPECT_EQ(garder_("p1", true), erreur("L'écriture sur le disque a échoué."));
  // The marker is written before the pin, so the failed write leaves the folder unpinned.
  EXPECT_EQ(epingle(un), std::nullopt);
  // Here it is the removal that fails, because the folder standing under the marker's name is not
  // empty.
  EXPECT_EQ(garder_("p1", false), erreur("L'écriture sur le disque a échoué."));
  // The caller gets a general sentence, while the cause from the disk goes to the journal.
  EXPECT_NE(journal().find(" disque : "), std::string::npos);
}

// A marker planted as a link writes nothing where the link points: the
// marker becomes a file of its own.
TEST_F(GarderSurLeMac, UneMarquePlanteeEnLienNEcritPasAilleurs) {
  const fs::path un = act / "Un";
  ecrire(un / "a.wav", "a");
  const fs::path cible = racine / "Dehors" / "précieux.txt";
  ecrire(cible, "à garder");
  fs::create_symlink(cible, un / ".garder-sur-le-mac");
  relier({{un.string(), "p1"}});
  EXPECT_EQ(garder_("p1", true), "null");
  EXPECT_EQ(lire(cible), "à garder");
  // symlink_status looks at the entry itself. Plain status would follow a link to the target, also
  // a regular file, and pass by mistake.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(un / ".garder-sur-le-mac")));
  EXPECT_EQ(lire(un / ".garder-sur-le-mac"), "");
}

TEST_F(GarderSurLeMac, LaPrincipaleEstRefusee) {
  // The tool and the extension are in place, so the missing traces below come from the refusal and
  // not from a bundle that could not act.
  installer_paquet(true);
  ecrire(act / "Un" / "a.wav", "a");
  relier({{(act / "Un").string(), "p1"}});
  EXPECT_EQ(garder_("p1", true, "principale"), REFUS);
  EXPECT_FALSE(fs::exists(garder));
  EXPECT_FALSE(fs::exists(racine / "appels"));
  EXPECT_FALSE(marque(act / "Un"));
}

// ---- Who may call: only the local pages.

class OriginesStockage : public essai::Demarrage {};

TEST_F(OriginesStockage, LesPagesDuSiteEtLesOriginesEtrangeresSontRefusees) {
  lancer();
  // The arguments are well formed, so the page's origin is what decides the outcome.
  const std::vector<std::pair<std::string, std::string>> appels = {
      {"stockage_regler", R"({"reglages":{"actif":false}})"},
      {"stockage_etat", "{}"},
      {"garder_sur_le_mac", R"({"projet":"p1","oui":true})"},
      {"stockage_passer", "{}"},
  };
  for (const auto& [nom, arguments] : appels) {
    const Resultat<std::string> refus = std::unexpected(fmt::format("Command {} not allowed by ACL", nom));
    // Two different mismatches: the site's own page in its usual window, then a foreign origin in
    // the panel's window. The second shows that the window's name alone opens nothing.
    EXPECT_EQ(bureau->invoquer("principale", app->reglages().site, nom, arguments), refus);
    EXPECT_EQ(bureau->invoquer("envois", "https://ailleurs.example", nom, arguments), refus);
  }
  EXPECT_FALSE(fs::exists(donnees() / "stockage.json"));
  // The panel itself is answered.
  const auto etat = bureau->invoquer("envois", std::string(plateforme::ORIGINE_LOCALE), "stockage_etat", "{}");
  ASSERT_TRUE(etat) << etat.error();
  // The comparison stops at "libres" because this test does not fix the free space.
  EXPECT_TRUE(etat->starts_with(R"({"a_liberer":0,"gardes":0,"libres":)")) << *etat;
}

}  // namespace
}  // namespace vrix::main
