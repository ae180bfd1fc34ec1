/*
 * Checks the render queue's view against files laid out in a scratch data folder. The fixture
 * writes the sets, their exports, the followed folders, the queue and the choices straight to
 * disk, then `vue()` asks for the view and the tests compare it as plain JSON. Dates are set
 * explicitly, since the view reports modification times and picks the newest export by them. The
 * last test calls the view several times on one application, because what it checks is what is
 * kept from one call to the next.
 */
#include "logiciels/file_rendus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "logiciels/choix_rendus.hpp"
#include "logiciels/rendus.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "tests/appli_essai.hpp"
#include "tests/plugins_essai.hpp"
#include "tests/set_live_essai.hpp"

namespace vrix::rendu {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Unix seconds. Sets get this modification time unless a test passes another, and exports are
// placed around it, as in T + 5.
constexpr std::int64_t T = 1700001000;

TEST(CleDeChemin, RacineComprise) {
  // Beyond the header's example: the root alone gains no second slash, a doubled slash inside the
  // path counts once, accents go, and a trailing slash adds no empty component.
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"/Users/Ana/Set.als", "//users/ana/set.als"},
      {"/", "/"},
      {"/Été//Çà/À Live.als", "//ete/ca/a live.als"},
      {"rel/Dossier/", "rel/dossier"},
  };
  for (const auto& [chemin, cle] : cas) EXPECT_EQ(cle_de_chemin(chemin), cle) << chemin;
}

TEST(OrdreDesNoms, FormeComparableEnMinuscules) {
  EXPECT_TRUE(ordre_des_noms("album", "Bateau"));
  EXPECT_FALSE(ordre_des_noms("Bateau", "album"));
  // These two and the pair below compare as equal, so neither comes before the other. The grouping
  // test relies on this to keep the titles "Nu" and "nu" in order of appearance.
  EXPECT_FALSE(ordre_des_noms("Nu", "nu"));
  EXPECT_FALSE(ordre_des_noms("nu", "Nu !"));
  // A precomposed accent stays, after every ASCII letter.
  EXPECT_TRUE(ordre_des_noms("Zz", "Zèbre"));
}

// A set's plug-in elements, as Live writes them.
std::string vst(const std::string& nom) { return "<VstPluginInfo Id=\"0\"><PlugName Value=\"" + nom + "\" /></VstPluginInfo>"; }
// The VST element above holds its name in PlugName; the AU and VST3 ones hold it in Name.
std::string au(const std::string& nom) { return "<AuPluginInfo Id=\"0\"><Name Value=\"" + nom + "\" /></AuPluginInfo>"; }
std::string vst3(const std::string& nom) { return "<Vst3PluginInfo Id=\"0\"><Name Value=\"" + nom + "\" /></Vst3PluginInfo>"; }

// Lays out the view's inputs one kind at a time. Each helper writes files only, so nothing is
// computed until `vue()` is called.
class FileDesRendus : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    // Built once the base set-up has run and released before the base tear-down, so it never
    // outlives the application it serves.
    places = std::make_unique<essai::PluginsDuBac>(racine);
    suivi = racine / "Suivi";
    fs::create_directories(suivi);
  }
  void TearDown() override {
    places.reset();
    AppliEssai::TearDown();
  }
  // The file clock may count from another epoch than the system clock, so Unix seconds go through
  // from_sys before they are set.
  static void dater(const fs::path& p, std::int64_t secondes) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secondes))));
  }
  // A minimal compressed set holding the given plug-in elements. It is dated after the write,
  // because writing resets the modification time.
  fs::path set(const fs::path& p, const std::string& plugins = "", std::int64_t le = T) {
    ecrire(p, essai::gzip("<Ableton><LiveSet>" + plugins + "</LiveSet></Ableton>"));
    dater(p, le);
    return p;
  }
  void fichier(const fs::path& p, std::int64_t le, const std::string& contenu = "x") {
    ecrire(p, contenu);
    dater(p, le);
  }
  // Each call ends the identifier with the next digit, which gives every state its own file; ten
  // calls keep the identifier at its normal length.
  void suivre(const fs::path& dossier) {
    miroir::Etat e;
    e.org = "0a000000-0000-4000-8000-00000000000" + std::to_string(suivis++);
    e.racine = dossier.string();
    ecrire(donnees() / ("miroir-" + e.org + ".json"), *miroir::serialiser_etat(e));
  }
  // Replaces the whole queue, so a test passes all its jobs in one call.
  void missions(const std::vector<Mission>& liste) {
    Etat e;
    e.missions = liste;
    ecrire(donnees() / "rendus.json", serialiser(e));
  }
  void choisir(const choix::Choix& c) { ecrire(donnees() / "rendus-choix.json", choix::serialiser(c)); }
  // Waiting and without a project unless told otherwise; a job without a project is grouped by
  // folder in the view.
  static Mission mission(std::string id, const fs::path& als, std::string titre,
                         std::optional<std::string> projet = std::nullopt, EtatMission etat = EtatMission::en_attente) {
    Mission m;
    m.id = std::move(id);
    m.als = als.string();
    m.titre = std::move(titre);
    m.projet = std::move(projet);
    m.etat = etat;
    return m;
  }
  // Going through text turns the ordered object into a plain one, whose comparison ignores the
  // order of the keys.
  json vue() { return json::parse(file_des_rendus(*app).dump()); }
  // Null when no project lists the job, which is how the tests check that one was left out.
  static json session(const json& v, const std::string& id) {
    for (const auto& p : v["projets"]) {
      for (const auto& s : p["sessions"]) {
        if (s["id"] == id) return s;
      }
    }
    return nullptr;
  }

  std::unique_ptr<essai::PluginsDuBac> places;
  fs::path suivi;
  int suivis = 0;
};

TEST_F(FileDesRendus, SansMissionEnAttenteToutEstVide) {
  // The first round has no queue file at all, the second a queue in which no job is waiting; both
  // must give the same empty view, keys included.
  for (int tour = 0; tour < 2; ++tour) {
    if (tour == 1) {
      missions({mission("f", suivi / "A/A.als", "A", "p", EtatMission::fini),
                mission("e", suivi / "A/A.als", "A", "p", EtatMission::erreur),
                mission("r", suivi / "A/A.als", "A", "p", EtatMission::a_regarder)});
    }
    const json vide = {{"rendreLive", false}, {"total", 0},   {"retenues", 0}, {"retireesParLive", 0},
                       {"pluginsManquants", json::array()}, {"projets", json::array()}};
    EXPECT_EQ(vue(), vide) << tour;
  }
}

TEST_F(FileDesRendus, RetenueRaisonsExportsEtProjets) {
  const fs::path p = suivi / "Projets";
  const fs::path ailleurs = racine / "Ailleurs";
  fs::create_directories(p / "Album/Ableton Project Info");
  // With this folder in Concert, the set in Concert/Live is expected under Concert itself. Dehors
  // has none, and its sets go by the folder they sit in.
  fs::create_directories(p / "Concert/Ableton Project Info");
  // Serum is installed here, so of the two plug-ins of the "synth" job only Massive is missing.
  fs::create_directories(maison / ".vst3/Serum.vst3");

  const fs::path album = set(p / "Album/Album.als");
  ASSERT_TRUE(essai::ecrire_wav(p / "Album/Exports/Mix.wav", 3500));
  dater(p / "Album/Exports/Mix.wav", T + 5);
  // Newer than the sound, but a text file is not an export.
  fichier(p / "Album/Exports/notes.txt", T + 50);
  // A "_Exports" folder followed by a name is searched too, for a subfolder named like the
  // project. This sound is older than Mix.wav and must lose to it.
  fichier(suivi / "En cours/_Exports Marc/Album/Plus Vieux.wav", T + 3);
  // Same second as the project's own export, which comes later and wins.
  fichier(suivi / "En cours/_Exports Léa/Album/Illisible.wav", T + 5);
  // The newest files of all, in folders that must not be searched: "_Exports" with no name after
  // it, and "_ExportsX" with no space.
  fichier(suivi / "En cours/_Exports/Album/Pas Cherche.wav", T + 90);
  fichier(suivi / "En cours/_ExportsX/Album/Pas Cherche.wav", T + 90);
  const fs::path version_b = set(p / "Album/Version B.als", "", T - 1);
  const fs::path tube = set(suivi / "Sortis/Tube/Tube.als");
  const fs::path synth = set(p / "Synth/Synth.als", vst("Massive") + vst3("Serum"));
  const fs::path lourd = set(p / "Lourd/Lourd.als", vst("Massive"));
  const fs::path nu = set(p / "Nu/Nu.als", vst("Massive") + au("EQ") + au("Aaa"));
  const fs::path concert = set(p / "Concert/Set Live.als");
  const fs::path sous_live = set(p / "Concert/Live/Set.als");
  const fs::path encore = set(p / "Concert/Encore Live.als");
  const fs::path ne = set(p / "Ne/Ne.als");
  const fs::path dehors = set(ailleurs / "Dehors/Dehors.als");
  // Outside the followed folders, so this export is not looked for: the "dehors" job gets neither
  // an export date nor an estimate.
  fichier(ailleurs / "Dehors/Exports/Dehors.wav", T + 9);
  const fs::path dehors_estime = set(ailleurs / "Dehors/Autre.als");
  // No file is written at this path. The job stays in the view and is kept, only without a
  // modification time.
  const fs::path absent = p / "Absent/Absent.als";
  // The test never creates this first followed folder, which must not stop the second from being
  // searched.
  suivre(racine / "Vide");
  suivre(suivi);

  // A running job is listed like a waiting one. Its own estimate of 120 wins over the export's
  // length, which gives 33 to "album1" in the same project.
  auto b = mission("album2", version_b, "Autre titre", "p-album", EtatMission::en_cours);
  b.estime_s = 120;
  auto de = mission("dehors-estime", dehors_estime, "Dehors");
  de.estime_s = 77;
  missions({
      mission("album1", album, "Album", "p-album"),
      mission("tube", tube, "Tube", "p-tube"),
      mission("fini", album, "Album", "p-album", EtatMission::fini),
      mission("synth", synth, "Synth", "p-synth"),
      b,
      mission("lourd", lourd, "Lourd", "p-lourd"),
      mission("nu", nu, "Nu", "p-nu"),
      mission("concert", concert, "concert"),
      mission("sous-live", sous_live, "Sous"),
      mission("encore", encore, "Encore"),
      mission("ne", ne, "nu", "p-ne"),
      mission("dehors", dehors, "Dehors"),
      de,
      mission("absent", absent, "Absent", "p-absent"),
      mission("erreur", nu, "Nu", "p-nu", EtatMission::erreur),
  });
  // What a choice can override: a tick keeps "synth" despite its missing plug-in, and "sous-live"
  // and "encore" although they are live versions. It brings back neither "tube", whose set is
  // under Sortis, nor "lourd", whose project is unticked.
  choix::Choix c;
  c.projets_exclus = {"p-lourd"};
  c.sessions = {{cle_de_chemin(tube), true},
                {cle_de_chemin(synth), true},
                {cle_de_chemin(lourd), true},
                {cle_de_chemin(sous_live), true},
                {cle_de_chemin(encore), true},
                {cle_de_chemin(ne), false}};
  choisir(c);

  const json v = vue();
  EXPECT_EQ(v["rendreLive"], false);
  // Fifteen jobs less the finished and the failed one. Five of the thirteen have a reason not to
  // be rendered, which leaves eight kept.
  EXPECT_EQ(v["total"], 13);
  EXPECT_EQ(v["retenues"], 8);
  EXPECT_EQ(v["retireesParLive"], 1);
  // Counted over the listed jobs, kept or not: Massive is missing for "synth", "lourd" and "nu".
  // The highest count comes first, then the names in order.
  const json comptes = {{{"nom", "Massive (VST)"}, {"sessions", 3}},
                        {{"nom", "Aaa (AU)"}, {"sessions", 1}},
                        {{"nom", "EQ (AU)"}, {"sessions", 1}}};
  EXPECT_EQ(v["pluginsManquants"], comptes);

  struct Attendu {
    std::string id;
    json raison;
    json plugins;
    json dernier_export;
    json estime;
    bool live = false;
  };
  const json rien = json::array();
  // The estimate of 33 is the 3.5 s of Mix.wav cut to 3, plus the margin of 30.
  const std::vector<Attendu> attendus = {
      {"album1", nullptr, rien, T + 5, 33},
      {"tube", std::string(RAISON_SORTI), rien, nullptr, nullptr},
      {"synth", nullptr, {"Massive (VST)"}, nullptr, nullptr},
      {"album2", nullptr, rien, T + 5, 120},
      {"lourd", "projet décoché", {"Massive (VST)"}, nullptr, nullptr},
      {"nu", "plugins manquants : Aaa, EQ, Massive", {"Aaa (AU)", "EQ (AU)", "Massive (VST)"}, nullptr, nullptr},
      {"concert", "version live", rien, nullptr, nullptr, true},
      {"sous-live", nullptr, rien, nullptr, nullptr, true},
      {"encore", nullptr, rien, nullptr, nullptr, true},
      {"ne", "ne pas rendre", rien, nullptr, nullptr},
      {"dehors", nullptr, rien, nullptr, nullptr},
      {"dehors-estime", nullptr, rien, nullptr, 77},
      {"absent", nullptr, rien, nullptr, nullptr},
  };
  for (const auto& a : attendus) {
    const json s = session(v, a.id);
    ASSERT_TRUE(s.is_object()) << a.id;
    EXPECT_EQ(s["raison"], a.raison) << a.id;
    // A job is kept exactly when it has no reason; "synth" shows that missing plug-ins may be
    // listed without being one.
    EXPECT_EQ(s["retenue"], a.raison.is_null()) << a.id;
    EXPECT_EQ(s["plugins"], a.plugins) << a.id;
    EXPECT_EQ(s["dernierExportLe"], a.dernier_export) << a.id;
    EXPECT_EQ(s["estimeS"], a.estime) << a.id;
    EXPECT_EQ(s["live"], a.live) << a.id;
  }
  EXPECT_EQ(session(v, "fini"), nullptr);
  EXPECT_EQ(session(v, "erreur"), nullptr);

  const json s = session(v, "album1");
  // One object is compared whole, so that a key added, dropped or renamed fails here.
  EXPECT_EQ(s, json::parse(json{{"id", "album1"},
                                {"session", "Album"},
                                {"cle", cle_de_chemin(album)},
                                {"alsModifieLe", T},
                                {"dernierExportLe", T + 5},
                                {"estimeS", 33},
                                {"live", false},
                                {"retenue", true},
                                {"raison", nullptr},
                                {"plugins", rien}}
                               .dump()));
  EXPECT_EQ(session(v, "album2")["alsModifieLe"], T - 1);
  EXPECT_EQ(session(v, "album2")["session"], "Version B");
  EXPECT_EQ(session(v, "absent")["alsModifieLe"], nullptr);
  EXPECT_TRUE(cle_de_chemin(album).starts_with("//"));

  // By title, case and punctuation aside; equal titles in order of appearance.
  std::vector<std::tuple<std::string, std::string, bool, std::vector<std::string>>> projets;
  for (const auto& o : v["projets"]) {
    std::vector<std::string> ids;
    for (const auto& x : o["sessions"]) ids.push_back(x["id"]);
    projets.emplace_back(o["cle"], o["titre"], o["coche"], ids);
  }
  using P = std::tuple<std::string, std::string, bool, std::vector<std::string>>;
  // A project takes the title of its first job in the queue, so "Autre titre", "Sous" and "Encore"
  // do not appear.
  const std::vector<P> attendu = {
      P{"p-absent", "Absent", true, {"absent"}},
      P{"p-album", "Album", true, {"album1", "album2"}},
      P{cle_de_chemin(p / "Concert"), "concert", true, {"concert", "sous-live", "encore"}},
      P{cle_de_chemin(ailleurs / "Dehors"), "Dehors", true, {"dehors", "dehors-estime"}},
      P{"p-lourd", "Lourd", false, {"lourd"}},
      P{"p-nu", "Nu", true, {"nu"}},
      P{"p-ne", "nu", true, {"ne"}},
      P{"p-synth", "Synth", true, {"synth"}},
      P{"p-tube", "Tube", true, {"tube"}},
  };
  EXPECT_EQ(projets, attendu);
}

// The general setting keeps a live version with no tick of its own; "concert", named the same way,
// is withheld in the test above.
TEST_F(FileDesRendus, VersionLiveRenduePartout) {
  const fs::path live = set(suivi / "Concert/Set Live.als");
  missions({mission("live", live, "Concert")});
  choix::Choix c;
  c.rendre_live = true;
  choisir(c);
  const json v = vue();
  EXPECT_EQ(v["rendreLive"], true);
  EXPECT_EQ(v["retenues"], 1);
  EXPECT_EQ(v["retireesParLive"], 0);
  EXPECT_EQ(session(v, "live")["live"], true);
  EXPECT_EQ(session(v, "live")["retenue"], true);
}

TEST_F(FileDesRendus, CachesDesSetsEtDesDurees) {
  fs::create_directories(suivi / "Projet/Exports");
  const fs::path wav = suivi / "Projet/Exports/Mix.wav";
  ASSERT_TRUE(essai::ecrire_wav(wav, 3500));
  const fs::path lu = suivi / "Projet/Lu.als";
  const fs::path tronque = suivi / "Projet/Tronque.als";
  const fs::path nuage_seul = suivi / "Projet/Nuage.als";
  set(lu, vst("Massive"));
  const std::string complet = essai::gzip("<Ableton><LiveSet>" + vst("Massive") + "</LiveSet></Ableton>");
  // Half of a compressed stream cannot be read to its end, so no plug-in is reported for this set.
  fichier(tronque, T, complet.substr(0, complet.size() / 2));
  set(nuage_seul, vst("Massive"));
  nuage->marquer(nuage_seul);
  // A sound left in the cloud is not opened for its length.
  const fs::path distant = set(suivi / "Distant/Distant.als");
  ASSERT_TRUE(essai::ecrire_wav(suivi / "Distant/Exports/Mix.wav", 3500));
  nuage->marquer(suivi / "Distant/Exports/Mix.wav");
  suivre(suivi);
  missions({mission("lu", lu, "P", "p"), mission("tronque", tronque, "P", "p"), mission("nuage", nuage_seul, "P", "p"),
            mission("distant", distant, "D", "d")});
  // Asks for a new view at each call, so each use also tests what was kept before it.
  const auto plugins = [&](const std::string& id) { return session(vue(), id)["plugins"]; };

  json v = vue();
  EXPECT_EQ(session(v, "lu")["plugins"], json{"Massive (VST)"});
  EXPECT_EQ(session(v, "tronque")["plugins"], json::array());
  EXPECT_EQ(session(v, "nuage")["plugins"], json::array());
  EXPECT_EQ(session(v, "lu")["estimeS"], 33);
  EXPECT_EQ(session(v, "distant")["estimeS"], nullptr);
  // The export's date is still given, as it does not need the sound to be opened.
  EXPECT_TRUE(session(v, "distant")["dernierExportLe"].is_number());

  // Same time, same inventory: the set is not read again. The truncated one
  // was never kept, and the sound's length is kept for the process.
  set(lu, "");
  set(tronque, vst("Massive"));
  // Measured again, this sound would give 10 + 30 = 40; the 33 expected below shows that the first
  // length is still used.
  ASSERT_TRUE(essai::ecrire_wav(wav, 10000));
  v = vue();
  EXPECT_EQ(session(v, "lu")["plugins"], json{"Massive (VST)"});
  EXPECT_EQ(session(v, "tronque")["plugins"], json{"Massive (VST)"});
  EXPECT_EQ(session(v, "lu")["estimeS"], 33);

  // A new modification time is read again.
  set(lu, "", T + 1);
  EXPECT_EQ(plugins("lu"), json::array());

  // So is every set once the inventory changed.
  set(lu, vst("Massive"), T + 1);
  // The content changed but the time did not, so the empty list read just before still stands.
  EXPECT_EQ(plugins("lu"), json::array());
  ecrire(maison / ".vst/Autre.so", "");
  // The inventory is itself kept for a while; the clock moves on so that the new file is noticed.
  horloge->avancer(601s);
  EXPECT_EQ(plugins("lu"), json{"Massive (VST)"});
  ecrire(maison / ".vst/Massive.so", "");
  horloge->avancer(601s);
  // Massive is now installed, so a set that still uses it lacks nothing.
  EXPECT_EQ(plugins("tronque"), json::array());
  EXPECT_EQ(session(vue(), "lu")["estimeS"], 33);
}

}  // namespace
}  // namespace vrix::rendu
