// The library's one-time freeing against the service double: listed project
// folders whose every file the site holds identical are deleted for good,
// the others stay with their reason.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dossiers/liberation.hpp"
#include "miroir/passe_stockage.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/commun.hpp"
#include "service/sessions_ouvertes.hpp"
#include "tests/enfant.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/fuseau_horaire.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using nlohmann::json;
using plateforme::ProcessusNomme;

// Runs the library's one-time freeing pass on real folders in a temporary home, with a service
// double standing in for the site. A test lays out linked folders with matching site rows and
// registry records, writes the request file, runs the pass, then compares the returned totals, the
// done file, the disk, the links and the registry. The folders must exist before the pass starts,
// because it works from the state it finds then. The done file is the shared switch: once it is
// there, a later run does nothing, so tests that run the pass several times depend on whether it
// was written.
constexpr std::uint64_t JOUR = 86'400;

class Liberation : public essai::EnvoiEssai {
 protected:
  // The base class must run first, since the hook is installed on the application it sets up. The
  // hook answers storage's question of whether a path is open with the check from logiciels.
  void SetUp() override {
    EnvoiEssai::SetUp();
    Appli* a = app.get();
    stockage::installer_chemin_ouvert(*app, [a](const fs::path& p) { return logiciels::chemin_ouvert(*a, p); });
  }
  // Adds one check to each test of the fixture, made before the base class tears down: the
  // application journal must yield an empty list from tenues.
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    EnvoiEssai::TearDown();
  }

  // Reads the application's clock, not the system's, so ages such as "3 days ago" are measured on
  // the same clock as the application.
  std::uint64_t maintenant() { return commun::maintenant(*app); }
  fs::path bibliotheque() { return maison / "VRIX"; }
  fs::path fait() { return donnees() / "liberer-bibliotheque.fait.json"; }
  void demander(const std::string& texte) { ecrire(donnees() / "liberer-bibliotheque.json", texte); }

  // The default date lies in September 2020, far beyond the 14-day limit, so a file counts as
  // untouched unless a test gives it a recent date.
  struct Fichier {
    std::string nom, contenu;
    std::uint64_t date = 1'600'000'000;
    bool sur_le_site = true;  // with a site row and a registry record
  };
  // A linked folder of the library; its files registered under "<id>-<n>",
  // which the site holds with the same bytes.
  fs::path projet(const std::string& id, const std::vector<Fichier>& fichiers, fs::path dossier = {}) {
    // Without an explicit folder, id "p1" lands in Musique/Projet p1 under the library. Tests that
    // need a path leading elsewhere pass their own.
    if (dossier.empty()) dossier = bibliotheque() / "Musique" / ("Projet " + id);
    fs::create_directories(dossier);
    registre::relier(*app, dossier, id);
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
      const auto& f = fichiers[i];
      const fs::path chemin = dossier / f.nom;
      ecrire(chemin, f.contenu);
      // Must follow the write, which would set the modification time to now. The same date goes
      // into the registry record below, so disk and record agree.
      dater(chemin, static_cast<std::int64_t>(f.date));
      // The file stays on disk but gets no site row and no record, which makes it the one file
      // that nothing vouches for.
      if (!f.sur_le_site) continue;
      // The index is the position in the list: the second file of "p1" is "p1-1". Tests that alter
      // one site row count on this, as with "v1-0" and "change-0".
      const std::string fid = id + "-" + std::to_string(i);
      d->base().ajouter("files", json::array({{{"id", fid}, {"project_id", id}, {"current_version", 1},
                                               {"deleted_at", nullptr}}}));
      d->base().ajouter("file_versions", json::array({{{"file_id", fid}, {"version_no", 1},
                                                       {"size_bytes", f.contenu.size()},
                                                       {"contenu_sha256", depot::empreinte_octets(f.contenu)}}}));
      registre::noter_fiche(*app, chemin,
                            {.fichier = fid, .projet = id, .version = 1, .empreinte = depot::empreinte_octets(f.contenu),
                             .taille = f.contenu.size(), .modifie = f.date, .origine = "poste"});
    }
    registre::appliquer(*app);
    registre::vider(*app);
    lier(id, dossier);
    return dossier;
  }
  // Reads the whole map, sets one entry and writes it back, so the links of projects laid out
  // earlier survive.
  void lier(const std::string& id, const fs::path& dossier) {
    auto l = liens();
    l[id] = dossier.string();
    ecrire(donnees() / "bibliotheque-liens.json", l.dump(2));
  }
  // A missing file reads as an empty object, but damaged text makes the parser throw. A test that
  // damages the file must therefore compare its raw text instead.
  json liens() { return json::parse(fichiers::lire_tout(donnees() / "bibliotheque-liens.json").value_or("{}")); }

  // Live's log says it loaded `set` that many days ago.
  void live_a_charge(const fs::path& set, std::uint64_t jours_avant) {
    const std::time_t t = static_cast<std::time_t>(maintenant() - jours_avant * JOUR);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const auto log = maison / "Library/Preferences/Ableton/Live 12.0.5/Log.txt";
    // The earlier text is kept and the new line added after it, so two calls leave two loads in
    // the log.
    const std::string avant = fichiers::lire_tout(log).value_or("");
    ecrire(log, avant + fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000000: info: Loading document \"{}\"\n",
                                    tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                    set.string()));
  }

  // The deletion step is a parameter, so a test can make it fail while the rest of the pass runs
  // unchanged. By default it is the real one.
  Resultat<bibliotheque::Liberation> liberer(bibliotheque::Effacement effacer = bibliotheque::effacer_dossier) {
    return mener(bibliotheque::liberer(*app, std::move(effacer)));
  }
  // Counts the requests for the files table that the double has received so far. An unchanged
  // count across a run shows that the pass did not ask the site again.
  std::size_t lectures_files() {
    const auto j = d->journal();
    return static_cast<std::size_t>(std::ranges::count_if(j, [](const auto& r) { return r.chemin == "/rest/v1/files"; }));
  }
  // The done-file entry of a folder that stays: it carries "reste", where a freed one carries
  // "fichiers" and "parti".
  static json gardee(const fs::path& dossier, const std::string& id, const std::string& reste) {
    return {{"dossier", dossier.string()}, {"projet", id}, {"reste", reste}};
  }

  // Live's dates are read in the zone of the application clock's present.
  essai::FuseauHoraire utc{"UTC"};
};

// What a user sees: the unused identical project is gone, with its bytes;
// the one touched three days ago stays and says why.
TEST_F(Liberation, UnProjetRenduAuSiteEtUnProjetTouche) {
  // Large enough for the journal's whole-megabyte figure not to be zero: 2,500,000 bytes divided
  // by 1,000,000 gives 2.
  const std::string gros(2'500'000, 'k');
  const auto rendu = projet("p1", {{"Samples/kick.wav", gros}, {"Set.als", "set"}, {".DS_Store", "x"}});
  const auto touche = projet("p2", {{"Set.als", "neuf", maintenant() - 3 * JOUR}});
  // Measured before the pass, as the folder will be gone afterwards.
  const std::uint64_t octets = stockage::taille_du_dossier(rendu);
  demander(R"({"projets":["p1","p2"]})");

  auto r = liberer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (bibliotheque::Liberation{1, octets}));
  // symlink_status does not follow links, so even a dangling link left at this path would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(rendu)));
  EXPECT_EQ(lire(touche / "Set.als"), "neuf");
  // Compared as exact text, which also fixes the indentation and the sorted keys. The folder held
  // three files but "fichiers" says 2: .DS_Store is not counted.
  EXPECT_EQ(lire(fait()), fmt::format(R"([
  {{
    "dossier": "{}",
    "fichiers": 2,
    "parti": {},
    "projet": "p1"
  }},
  {{
    "dossier": "{}",
    "projet": "p2",
    "reste": "touché depuis moins de 14 jours"
  }}
])",
                                      rendu.string(), octets, touche.string()));
  EXPECT_NE(journal_appli().find(fmt::format("bibliothèque : 1 projet(s) identiques sur VRIX rendus au site, {} Mo "
                                             "libérés (liberer-bibliotheque.fait.json)",
                                             octets / 1'000'000)),
            std::string::npos)
      << journal_appli();
  EXPECT_GE(octets / 1'000'000, 2u);
  // Nothing describes the folder gone any more; the other keeps everything.
  EXPECT_FALSE(liens().contains("p1"));
  EXPECT_EQ(liens()["p2"], touche.string());
  const auto reg = registre::lire(*app);
  EXPECT_EQ(reg->projets, (std::map<std::string, std::string>{{touche.string(), "p2"}}));
  for (const auto& [chemin, fiche] : reg->fichiers) EXPECT_EQ(fiche.projet, "p2") << chemin;

  // Done for good: the next launch reads nothing.
  const auto avant = lectures_files();
  // The request file is still there; the done file written by the first run is what stops this
  // one.
  ASSERT_TRUE(liberer());
  EXPECT_EQ(lectures_files(), avant);
}

// Each reason a folder stays, and what passes, in one list.
TEST_F(Liberation, ChaqueProjetDeLaListeAvecSaRaison) {
  // The site has a row for this .DS_Store, yet a folder holding nothing else is not freed.
  const auto ds = projet("ds", {{".DS_Store", "x"}});
  // The file in Ableton Project Info is one day old, under the 14-day limit, and the project is
  // still freed: its date does not count as a touch. It is still counted among the 2 files.
  const auto infos = projet("infos", {{"Ableton Project Info/Project8_1.cfg", "cfg", maintenant() - JOUR},
                                      {"Set.als", "set"}});
  const auto l13 = projet("l13", {{"Set.als", "set13"}});
  // 13 and 15 days fall on either side of the 14-day limit, so l13 stays and l15 goes, although
  // their files carry the same old date.
  live_a_charge(l13 / "Set.als", 13);
  const auto l15 = projet("l15", {{"Set.als", "set15"}});
  live_a_charge(l15 / "Set.als", 15);
  const auto sans_fiche = projet("sans-fiche", {{"Set.als", "set"}, {"Prise.wav", "prise", 1'600'000'000, false}});
  // The site row says no current version: its version 1 is the one.
  const auto v1 = projet("v1", {{"Set.als", "version un"}});
  d->base().remplacer("files", [&] {
    json lignes = d->base().lire("files");
    for (auto& l : lignes) {
      if (l["id"] == "v1-0") l.erase("current_version");
    }
    return lignes;
  }());
  const auto dedans = projet("dedans", {{"Set.als", "set"}});
  fs::create_directories(dedans / "Autre");
  // Linked in the registry only, without an entry in the links file: that is enough for the outer
  // project to be kept.
  registre::relier(*app, dedans / "Autre", "autre");
  registre::vider(*app);
  const auto garde = projet("garde", {{"Set.als", "set"}});
  // The presence of this marker keeps the folder; it is empty.
  ecrire(garde / ".garder-sur-le-mac", "");
  const auto change = projet("change", {{"Set.als", "set"}});
  // Only the site's digest is changed. Disk and registry still agree with each other, so the
  // folder can stay only because the site's own value is compared.
  d->base().remplacer("file_versions", [&] {
    json lignes = d->base().lire("file_versions");
    for (auto& l : lignes) {
      if (l["file_id"] == "change-0") l["contenu_sha256"] = std::string(64, '0');
    }
    return lignes;
  }());
  const auto octets = [](const fs::path& dos) { return stockage::taille_du_dossier(dos); };
  const std::uint64_t o_infos = octets(infos), o_l15 = octets(l15), o_v1 = octets(v1);
  // Entries that are not strings, an unknown project and the extra key are passed over without a
  // line of their own. "v1" is listed twice but is freed and reported once.
  demander(R"({"projets":["ds","infos","l13","l15",1,null,{"x":1},"sans-fiche","v1","dedans","garde","change",)"
           R"("inconnu","v1"],"autre":true})");

  auto r = liberer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (bibliotheque::Liberation{3, o_infos + o_l15 + o_v1}));
  // Array comparison is ordered, and the lines follow the order of the request.
  const json attendu = json::array({
      gardee(ds, "ds", "un fichier n'est pas identique sur VRIX"),
      {{"dossier", infos.string()}, {"fichiers", 2}, {"parti", o_infos}, {"projet", "infos"}},
      gardee(l13, "l13", "Live l'a ouvert"),
      {{"dossier", l15.string()}, {"fichiers", 1}, {"parti", o_l15}, {"projet", "l15"}},
      gardee(sans_fiche, "sans-fiche", "un fichier n'est pas identique sur VRIX"),
      {{"dossier", v1.string()}, {"fichiers", 1}, {"parti", o_v1}, {"projet", "v1"}},
      gardee(dedans, "dedans", "un projet dedans, ou gardé sur ce Mac"),
      gardee(garde, "garde", "un projet dedans, ou gardé sur ce Mac"),
      gardee(change, "change", "un fichier n'est pas identique sur VRIX"),
  });
  EXPECT_EQ(json::parse(lire(fait())), attendu) << lire(fait());
  for (const auto& gone : {infos, l15, v1}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& reste : {ds, l13, sans_fiche, dedans, garde, change}) EXPECT_TRUE(fs::exists(reste)) << reste;
  EXPECT_EQ(lire(ds / ".DS_Store"), "x");
}

// Stopped at the start: nothing written, and the next launch tries again.
TEST_F(Liberation, UnDepartManqueLaisseLaPasseArmee) {
  // One folder serves all the cases, so each must leave it intact for the next and for the
  // successful run at the end.
  const auto dossier = projet("p", {{"Set.als", "set"}});
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
  };
  const std::vector<Cas> cas = {
      {"pas de liste", [] {}},
      {"pas du JSON", [this] { demander("{\"projets\": [\"p\""); }},
      {"projets n'est pas une liste", [this] { demander(R"({"projets":"p"})"); }},
      {"une liste seule", [this] { demander(R"(["p"])"); }},
      {"Live tourne et son journal ne se lit pas",
       [this] {
         demander(R"({"projets":["p"]})");
         // Live is running, but no log was written in this test's home, so the pass cannot tell
         // what Live has open and does not start.
         liste_processus->poser_processus(std::vector<ProcessusNomme>{{"7", "Live"}});
       }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Clears what the previous case left, both request and processes, so that each case fails for
    // its own reason.
    fs::remove(donnees() / "liberer-bibliotheque.json");
    liste_processus->poser_processus(std::vector<ProcessusNomme>{});
    c.preparer();
    auto r = liberer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, bibliotheque::Liberation{});
    // No done file means that the pass is still armed.
    EXPECT_FALSE(fs::exists(fait()));
    EXPECT_EQ(lire(dossier / "Set.als"), "set");
    EXPECT_EQ(journal_appli().find("bibliothèque :"), std::string::npos);
  }
  // Each of these starts was given up before the site was asked anything.
  EXPECT_EQ(lectures_files(), 0u);

  // The request from the last case is still on disk and valid. Removing Live from the process list
  // is all it takes for the same request to go through.
  liste_processus->poser_processus(std::vector<ProcessusNomme>{});
  ASSERT_TRUE(liberer());
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_TRUE(fs::exists(fait()));
}

TEST_F(Liberation, LeFichierFaitPresentRienNEstLuNiTouche) {
  const auto dossier = projet("p", {{"Set.als", "set"}});
  demander(R"({"projets":["p"]})");
  // Deliberately not JSON: the presence of the file decides, not its content.
  ecrire(fait(), "ce que l'on veut");
  auto r = liberer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, bibliotheque::Liberation{});
  EXPECT_EQ(lire(fait()), "ce que l'on veut");
  EXPECT_EQ(lire(dossier / "Set.als"), "set");
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(journal_appli().find("bibliothèque :"), std::string::npos);
}

// Damaged after the start: no identical project loses its folder.
TEST_F(Liberation, LiensAbimesRienNEstEfface) {
  const auto a = projet("a", {{"Set.als", "set a"}});
  const auto b = projet("b", {{"Set.als", "set b"}});
  essai::double_service::Panne p;
  p.service = essai::double_service::Service::Rest;
  p.chemin = "/rest/v1/files";
  // Runs while the double serves the files request, so the links were readable when the pass
  // started and are damaged before any deletion.
  p.pendant = [f = donnees() / "bibliotheque-liens.json"] { ecrire(f, "{abîmé"); };
  d->ajouter_panne(p);
  demander(R"({"projets":["a","b"]})");
  auto r = liberer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->projets, 0u);
  const json lignes = json::parse(lire(fait()));
  ASSERT_EQ(lignes.size(), 2u);
  for (const auto& l : lignes) {
    // Only the start is compared, as the text in the parentheses gives the detail of the error.
    EXPECT_TRUE(l["reste"].get<std::string>().starts_with("bibliotheque-liens.json illisible, rien n'est récrit (")) << l;
  }
  EXPECT_EQ(lire(a / "Set.als"), "set a");
  EXPECT_EQ(lire(b / "Set.als"), "set b");
  // The damaged text is left as it was. Writing a fresh map over it would lose the links it held.
  EXPECT_EQ(lire(donnees() / "bibliotheque-liens.json"), "{abîmé");
  EXPECT_EQ(registre::lire(*app)->projets.size(), 2u);
}

// Between the comparison and the deletion, which nothing undoes, the folder
// is looked at again: whatever moved keeps it, with its link and records.
TEST_F(Liberation, CeQuiBougePendantLaVerificationGardeLeDossier) {
  // The hook receives the folder and changes it in the middle of the pass; "reste" is the reason
  // expected in the done file.
  struct Cas {
    std::string nom;
    std::function<void(const fs::path&)> pendant;
    std::string reste;
  };
  const std::vector<Cas> cas = {
      {"un fichier récrit", [](const fs::path& dos) { ecrire(dos / "b.wav", "une prise plus longue"); },
       "un fichier a changé pendant la vérification"},
      {"un fichier ajouté", [](const fs::path& dos) { ecrire(dos / "Prises/c.wav", "prise"); },
       "un fichier a changé pendant la vérification"},
      {"un fichier parti", [](const fs::path& dos) { fs::remove(dos / "b.wav"); },
       "un fichier a disparu pendant la vérification"},
      {"un logiciel l'ouvre",
       [this](const fs::path& dos) {
         liste_processus->poser_processus(std::vector<ProcessusNomme>{{"9", "REAPER"}});
         // Nothing changes on disk here: the process merely reports an open path beneath the
         // folder. The reason names Live even though the program is REAPER.
         liste_processus->poser_fichiers("9", {dos / "a.als" / "x.rpp"});
       },
       "Live l'a ouvert"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Each case needs a clean start. A done file left behind would make the pass return at once,
    // old rows would double those of "p-0" and "p-1", and the previous hook would fire again.
    fs::remove_all(bibliotheque());
    fs::remove(fait());
    d->base().remplacer("files", json::array());
    d->base().remplacer("file_versions", json::array());
    d->vider_pannes();
    liste_processus->poser_processus(std::vector<ProcessusNomme>{});
    const auto dossier = projet("p", {{"a.als", "set"}, {"b.wav", "son"}});
    essai::double_service::Panne p;
    p.service = essai::double_service::Service::Rest;
    p.chemin = "/rest/v1/files";
    // The case is held by reference, which is valid because the list outlives the loop; the folder
    // is copied, as it belongs to this iteration.
    p.pendant = [&c, dossier] { c.pendant(dossier); };
    d->ajouter_panne(p);
    demander(R"({"projets":["p"]})");
    auto r = liberer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->projets, 0u);
    EXPECT_EQ(json::parse(lire(fait())), json::array({gardee(dossier, "p", c.reste)}));
    EXPECT_EQ(lire(dossier / "a.als"), "set");
    EXPECT_EQ(liens()["p"], dossier.string());
    EXPECT_EQ(registre::lire(*app)->projets.at(dossier.string()), "p");
  }
}

// A read-only parent, met by a user without privileges: the folder, its
// link and its records stay.
TEST_F(Liberation, UnEffacementRateLaisseLeLienEtLesFiches) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  const auto avant = *registre::lire(*app);
  demander(R"({"projets":["p"]})");
  const auto effacer = [](const fs::path& p) {
    // Deletes in a child process without privileges, because root would ignore the permission bits
    // and succeed. The child's exit code carries the error number back, with 0 for success, and it
    // becomes an error_code again below.
    const int code = essai::dans_un_enfant(
        [&p] {
          std::error_code ec;
          fs::remove_all(p, ec);
          return ec ? ec.value() : 0;
        },
        {.sans_privileges = true});
    return code == 0 ? std::error_code() : std::error_code(code, std::generic_category());
  };
  // Removing a directory entry needs write permission on the directory that contains it, so taking
  // it from Musique is what makes the deletion fail.
  fs::permissions(dossier.parent_path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto r = liberer(effacer);
  // Restored before the first ASSERT, which could leave the test early with a folder that cleanup
  // cannot empty.
  fs::permissions(dossier.parent_path(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->projets, 0u);
  const json lignes = json::parse(lire(fait()));
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_TRUE(lignes[0]["reste"].get<std::string>().starts_with("effacement : ")) << lignes;
  EXPECT_TRUE(fs::is_directory(dossier));
  EXPECT_EQ(liens()["p"], dossier.string());
  // Links and records are dropped only for a folder that is really gone, so the registry must
  // equal the copy taken before the pass.
  EXPECT_EQ(registre::lire(*app)->projets, avant.projets);
  EXPECT_EQ(registre::lire(*app)->fichiers, avant.fichiers);
}

// A link that leads out of the library is passed over: what lies outside survives.
TEST_F(Liberation, UnLienQuiSortDeLaBibliothequeNEffaceRien) {
  const fs::path dehors = maison / "Dehors";
  // Starts with the library's path as text, but ".." leads back out of it. A plain prefix
  // comparison would accept it.
  const fs::path vers_dehors = bibliotheque() / ".." / "Dehors";
  projet("remonte", {{"Set.als", "set"}}, vers_dehors);
  // The files registered through the link, as a walk through it would see them.
  const fs::path cible = maison / "Ailleurs" / "Projet";
  fs::create_directories(cible);
  fs::create_directories(bibliotheque() / "Musique");
  // Here the project folder itself is the symbolic link, and its target lies outside the library.
  fs::create_directory_symlink(cible, bibliotheque() / "Musique" / "Lien");
  projet("lien", {{"Set.als", "set"}}, bibliotheque() / "Musique" / "Lien");
  const fs::path autre = maison / "Autre";
  fs::create_directories(autre / "Projet");
  fs::create_directories(bibliotheque());
  // Here the link is a parent: Activite/Projet is a real directory, but it is reached through a
  // link that leads outside. Checking only the last component would miss it.
  fs::create_directory_symlink(autre, bibliotheque() / "Activite");
  projet("passe", {{"Set.als", "set"}}, bibliotheque() / "Activite" / "Projet");
  demander(R"({"projets":["remonte","lien","passe"]})");

  auto r = liberer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, bibliotheque::Liberation{});
  // The pass did run and wrote its done file, but folders outside the library get no line, not
  // even a reason for staying.
  EXPECT_EQ(lire(fait()), "[]");
  EXPECT_EQ(lire(dehors / "Set.als"), "set");
  EXPECT_EQ(lire(cible / "Set.als"), "set");
  // The link itself must survive too, not just what it points to.
  EXPECT_TRUE(fs::is_symlink(bibliotheque() / "Musique" / "Lien"));
  EXPECT_EQ(lire(autre / "Projet" / "Set.als"), "set");
}

}  // namespace
}  // namespace vrix
