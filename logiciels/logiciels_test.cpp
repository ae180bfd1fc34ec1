/*
 * Checks the table of programs, the lookups by id, name and file, the choice of a preferred
 * program or session, and the search for installed programs. The first tests work on values alone
 * and need no disk. Those of the Applications fixture write files and set environment variables in
 * a sandbox, then compare the paths found with the ones written. Many expectations depend on the
 * order of LOGICIELS, which the first test pins down.
 */
#include "logiciels/logiciels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tests/bac_a_sable.hpp"

namespace vrix::logiciels {
namespace {

// Turns a null result into a readable text, so a failed lookup can be compared and printed like an
// id.
std::string id(const Logiciel* l) { return l ? std::string(l->id) : "(aucun)"; }

// The order is part of the contract: prefere() gives a full tie to the later record, and
// installes() returns its programs in this order.
TEST(Logiciels, TableEtInvariants) {
  const std::vector<std::string_view> ids = {"ableton", "fl-studio", "logic",  "pro-tools", "cubase",
                                             "studio-one", "reaper", "bitwig", "garageband"};
  // Stops the test if the sizes differ, since the loop below indexes ids by the table's positions.
  ASSERT_EQ(LOGICIELS.size(), ids.size());
  std::set<std::string_view> vus_ids, vues_ext;
  for (std::size_t i = 0; i < LOGICIELS.size(); ++i) {
    EXPECT_EQ(LOGICIELS[i].id, ids[i]);
    EXPECT_TRUE(vus_ids.insert(LOGICIELS[i].id).second);
    // An extension shared by two programs would make the owner of a session file ambiguous, so
    // each may appear once in the whole table.
    for (auto e : LOGICIELS[i].extensions) EXPECT_TRUE(vues_ext.insert(e).second) << e;
  }
  EXPECT_EQ(LOGICIELS[0].nom, "Ableton Live");
  EXPECT_EQ(lecture_texte(LOGICIELS[0].lecture), "Complete");
  EXPECT_EQ(lecture_texte(LOGICIELS[6].lecture), "Partielle");
  EXPECT_EQ(lecture_texte(LOGICIELS[8].lecture), "Fermee");
  EXPECT_TRUE(LOGICIELS[8].modeles.empty());
  EXPECT_EQ(LOGICIELS[3].medias.size(), 3u);
}

// par_id() wants the full id, with case and outer blanks aside, so the display name "Ableton Live"
// finds nothing. trouver() accepts that name as well as partial ones.
TEST(Logiciels, ParIdEtTrouver) {
  EXPECT_EQ(id(par_id("  Ableton ")), "ableton");
  EXPECT_EQ(id(par_id("Ableton Live")), "(aucun)");
  EXPECT_EQ(id(par_id("FL-STUDIO")), "fl-studio");
  struct C {
    const char* q;
    const char* attendu;
  };
  // A partial query must match from the start: "studio" finds Studio One, while "live" and "one",
  // which come later in a name, find nothing. Blank queries find nothing either, and the last case
  // has a no-break space and an em space around the name.
  for (const auto& c : std::vector<C>{{"Ableton Live", "ableton"}, {"ableton", "ableton"}, {"live", "(aucun)"},
                                      {"one", "(aucun)"}, {"studio", "studio-one"}, {"pro", "pro-tools"},
                                      {"logic", "logic"}, {"bitwig studio", "bitwig"}, {"", "(aucun)"},
                                      {"   ", "(aucun)"}, {"GARAGEBAND", "garageband"}, {"fl", "fl-studio"},
                                      {"\u00a0Reaper\u2003", "reaper"}}) {
    EXPECT_EQ(id(trouver(c.q)), c.attendu) << c.q;
  }
}

TEST(Logiciels, FichiersEtDossiers) {
  EXPECT_EQ(id(logiciel_du_fichier("Mix.ALS")), "ableton");
  EXPECT_EQ(id(logiciel_du_fichier("/a/Project.logicx")), "logic");
  // A name made only of the extension, or lacking the dot, is not a session file.
  EXPECT_EQ(id(logiciel_du_fichier(".als")), "(aucun)");
  EXPECT_EQ(id(logiciel_du_fichier("als")), "(aucun)");
  EXPECT_TRUE(est_extension_de_session("BWPROJECT"));
  EXPECT_FALSE(est_extension_de_session("wav"));
  // Only the last extension decides, so "kick.wav.asd" is a side file although it contains ".wav".
  for (const char* p : {"kick.wav.asd", "take.TMP", "song.rpp-bak", "x.reapeaks", "y.PK"}) EXPECT_TRUE(est_fichier_annexe(p)) << p;
  for (const char* p : {"song.rpp", "sans", ".asd"}) EXPECT_FALSE(est_fichier_annexe(p)) << p;
  for (const char* n : {"Samples", "Ableton Project Info", "Freeze Files", "Audio", "MEDIA", "Old Versions"}) {
    EXPECT_TRUE(est_dossier_annexe(n)) << n;
  }
  // Folder names are compared whole: neither a longer name nor a path with a known folder in it
  // counts.
  for (const char* n : {"Exports", "Samples 2", "samples/x"}) EXPECT_FALSE(est_dossier_annexe(n)) << n;
}

TEST(Logiciels, Prefere) {
  const Logiciel* logic = par_id("logic");
  EXPECT_EQ(id(prefere({}, {logic})), "logic");
  // Both have 3 sessions, so the key (3, true) of the listed program beats (3, false).
  EXPECT_EQ(id(prefere({{"ableton", 3}, {"logic", 3}}, {logic})), "logic");
  // With nothing listed the keys are equal, and logic wins as the later record of the table.
  EXPECT_EQ(id(prefere({{"ableton", 3}, {"logic", 3}}, {})), "logic");
  EXPECT_EQ(id(prefere({{"ableton", 0}}, {})), "(aucun)");
  EXPECT_EQ(id(prefere({{"ableton", 5}, {"logic", 2}}, {logic})), "ableton");
  // An id that the table lacks is never looked up, however high its count.
  EXPECT_EQ(id(prefere({{"inconnu", 9}}, {})), "(aucun)");
}

TEST(Logiciels, ChoisirSession) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(choisir_session("", V{"Set Live.als"}), 0u);
  // The name with "Live" is set aside, which leaves one candidate, at index 0.
  EXPECT_EQ(choisir_session("", V{"Set.als", "Set Live.als"}), 0u);
  EXPECT_EQ(choisir_session("", V{"A.als", "B.als"}), std::nullopt);
  EXPECT_EQ(choisir_session("b", V{"A.als", "B.als"}), 1u);
  // Both names contain the word "live", so no candidate is left to compare, even though the wanted
  // name is an exact match.
  EXPECT_EQ(choisir_session("A Live", V{"A Live.als", "B Live.als"}), std::nullopt);
  // Both stems clean to the same name, so the first in the list is returned.
  EXPECT_EQ(choisir_session("Set", V{"x/Set [2024-05-01 101010].als", "y/Set.als"}), 0u);
  EXPECT_EQ(choisir_session("", V{}), std::nullopt);
  EXPECT_TRUE(hors_live(V{"Beat.als"}, 0));
  EXPECT_FALSE(hors_live(V{"Beat LIVE.als"}, 0));
  EXPECT_TRUE(hors_live(V{"Beat Lives.als"}, 0));
}

// GoogleTest builds a new fixture object for each test, so no member value carries over from one
// to the next.
class Applications : public essai::BacASable {};

TEST_F(Applications, PlusGrandBundleDuPremierDossier) {
  const fs::path apps = racine / "Applications";
  const fs::path maison_apps = maison / "Applications";
  fs::create_directories(apps);
  fs::create_directories(maison_apps);
  // One bundle is a plain file and the next a folder: only the name is looked at.
  ecrire(apps / "Ableton Live 11 Suite.app", "");
  fs::create_directories(apps / "Ableton Live 12 Suite.app");
  ecrire(apps / "Ableton Live 12 Suite.zip", "");
  // A higher number in a later folder must not win, because the search ends at the first folder
  // with a match.
  ecrire(maison_apps / "Ableton Live 99.app", "");
  ecrire(maison_apps / "REAPER.APP", "");
  const std::vector<fs::path> dossiers = {racine / "absent", apps, maison_apps};
  EXPECT_EQ(application(par_id("ableton")->applications, dossiers), apps / "Ableton Live 12 Suite.app");
  // A lower-case "a" sorts after "A", so this entry becomes the greatest path despite its smaller
  // number.
  ecrire(apps / "ableton live 9 Suite.app", "");
  EXPECT_EQ(application(par_id("ableton")->applications, dossiers), apps / "ableton live 9 Suite.app");
  EXPECT_EQ(application(par_id("reaper")->applications, dossiers), maison_apps / "REAPER.APP");
  EXPECT_FALSE(est_installe(dossiers, par_id("logic")->applications));
  // The sandbox's home folder is the one the code sees, and its "Applications" comes last in the
  // search.
  EXPECT_EQ(dossiers_applications().back(), maison / "Applications");
}

TEST_F(Applications, NomDUneEntreeDeBureau) {
  // Each pair holds the content of an entry and the name expected from it. The second covers a
  // comment, a translated key, blanks around "=" and a carriage return at the end of the line.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"[Desktop Entry]\nType=Application\nName=Ableton Live 12 Suite\n", "Ableton Live 12 Suite"},
      {"# entrée\n\n[Desktop Entry]\nName[fr]=Autre\nName = REAPER\r\nExec=reaper\n", "REAPER"},
      {"[Desktop Entry]\nName=Studio\\sOne\\\\6\n", "Studio One\\6"},
      // Only the main group names the program.
      {"[Desktop Action neuf]\nName=Cubase\n[Desktop Entry]\nExec=x\n", std::nullopt},
      {"[Desktop Entry]\nExec=x\n[Desktop Action neuf]\nName=Cubase\n", std::nullopt},
      {"Name=Cubase\n", std::nullopt},
      {"", std::nullopt},
  };
  int i = 0;
  for (const auto& [contenu, attendu] : cas) {
    const fs::path f = racine / fmt::format("e{}.desktop", i++);
    ecrire(f, contenu);
    EXPECT_EQ(nom_entree_bureau(f), attendu) << contenu;
  }
  EXPECT_EQ(nom_entree_bureau(racine / "absente.desktop"), std::nullopt);
}

TEST_F(Applications, DossiersXdgPuisApplications) {
  const fs::path donnees = maison / ".local/share";
  // Of the four entries, the relative one and the empty one are dropped. The trailing slash of the
  // last adds no extra component to the path.
  definir("XDG_DATA_DIRS", (racine / "sys1").string() + ":relatif/ignore::" + (racine / "sys2/").string());
  EXPECT_EQ(dossiers_applications(),
            (std::vector<fs::path>{donnees / "applications", racine / "sys1/applications",
                                   racine / "sys2/applications", "/Applications", maison / "Applications"}));
  // Unset or empty, and relative values: what the XDG rules put in their place.
  definir("XDG_DATA_DIRS", std::nullopt);
  // A relative XDG_DATA_HOME is treated as unset, so the folder under the home comes back.
  definir("XDG_DATA_HOME", "relatif");
  const std::vector<fs::path> par_defaut = {maison / ".local/share/applications", "/usr/local/share/applications",
                                            "/usr/share/applications", "/Applications", maison / "Applications"};
  EXPECT_EQ(dossiers_applications(), par_defaut);
  definir("XDG_DATA_DIRS", "");
  EXPECT_EQ(dossiers_applications(), par_defaut);
}

// Programs installed the Linux way: desktop entries found by their "Name"
// in the XDG folders, bundles by their file name.
TEST_F(Applications, InstallesParLeursEntreesDeBureau) {
  const fs::path perso = maison / ".local/share/applications";
  const fs::path sys = racine / "sys/applications";
  // Replaces the default system folders, so the entries under the machine's own /usr are not
  // searched.
  definir("XDG_DATA_DIRS", (racine / "sys").string());
  ecrire(perso / "ableton-live-12.desktop", "[Desktop Entry]\nName=Ableton Live 12 Suite\n");
  ecrire(sys / "ableton-live-11.desktop", "[Desktop Entry]\nName=Ableton Live 11\n");
  ecrire(sys / "fr.cockos.reaper.desktop", "[Desktop Entry]\nName[de]=X\nName=REAPER\n");
  ecrire(sys / "studio.desktop", "[Desktop Entry]\nName=Studio\\sOne 6\n");
  // The file name does not count, nor a name in another group, nor a non-entry.
  ecrire(sys / "FL Studio.desktop", "[Desktop Entry]\nName=Lecteur\n");
  ecrire(sys / "cubase.desktop", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nName=Cubase\n");
  // Its content is valid, but the name does not end in ".desktop", so it is never opened.
  ecrire(sys / "bitwig.desktop.bak", "[Desktop Entry]\nName=Bitwig Studio\n");
  // A folder with the right ending holds no line to read and must not count as a program.
  fs::create_directories(sys / "Pro Tools.desktop");
  ecrire(maison / "Applications/Logic Pro X.app", "");

  std::vector<std::string> ids;
  for (const Logiciel* l : installes()) ids.push_back(id(l));
  // The ids come in table order, not in folder order, and ableton appears once although two
  // folders have an entry for it.
  EXPECT_EQ(ids, (std::vector<std::string>{"ableton", "logic", "studio-one", "reaper"}));
  const auto dossiers = dossiers_applications();
  // The first folder that has one wins; the path kept is the entry's own.
  EXPECT_EQ(application(par_id("ableton")->applications, dossiers), perso / "ableton-live-12.desktop");
  EXPECT_EQ(application(par_id("reaper")->applications, dossiers), sys / "fr.cockos.reaper.desktop");
  EXPECT_EQ(application(par_id("logic")->applications, dossiers), maison / "Applications/Logic Pro X.app");
}

TEST_F(Applications, ModelesPlusRecentsDAbord) {
  ecrire(racine / "b.als", "");
  ecrire(racine / "a.als", "");
  ecrire(racine / "c.als", "");
  const auto t = fs::last_write_time(racine / "a.als");
  fs::last_write_time(racine / "c.als", t + std::chrono::hours(1));
  // Gives both files exactly the same time, so that only their paths can separate them.
  fs::last_write_time(racine / "b.als", t);
  std::vector<fs::path> modeles = {racine / "absent.als", racine / "b.als", racine / "a.als", racine / "c.als"};
  // Starts from an order where the missing file is first and the tied pair is reversed, so the
  // comparison has to move both. A file whose time cannot be read goes last.
  std::ranges::sort(modeles, plus_recent_d_abord);
  EXPECT_EQ(modeles, (std::vector<fs::path>{racine / "c.als", racine / "a.als", racine / "b.als",
                                            racine / "absent.als"}));
}

}  // namespace
}  // namespace vrix::logiciels
