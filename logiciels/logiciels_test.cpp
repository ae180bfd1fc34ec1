#include "logiciels/logiciels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "logiciels/ableton.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::logiciels {
namespace {

std::string id(const Logiciel* l) { return l ? std::string(l->id) : "(aucun)"; }

TEST(Logiciels, TableEtInvariants) {
  const std::vector<std::string_view> ids = {"ableton", "fl-studio", "logic",  "pro-tools", "cubase",
                                             "studio-one", "reaper", "bitwig", "garageband"};
  ASSERT_EQ(LOGICIELS.size(), ids.size());
  std::set<std::string_view> vus_ids, vues_ext;
  for (std::size_t i = 0; i < LOGICIELS.size(); ++i) {
    EXPECT_EQ(LOGICIELS[i].id, ids[i]);
    EXPECT_TRUE(vus_ids.insert(LOGICIELS[i].id).second);
    for (auto e : LOGICIELS[i].extensions) EXPECT_TRUE(vues_ext.insert(e).second) << e;
  }
  EXPECT_EQ(LOGICIELS[0].nom, "Ableton Live");
  EXPECT_EQ(lecture_texte(LOGICIELS[0].lecture), "Complete");
  EXPECT_EQ(lecture_texte(LOGICIELS[6].lecture), "Partielle");
  EXPECT_EQ(lecture_texte(LOGICIELS[8].lecture), "Fermee");
  EXPECT_TRUE(LOGICIELS[8].modeles.empty());
  EXPECT_EQ(LOGICIELS[3].medias.size(), 3u);
}

TEST(Logiciels, ParIdEtTrouver) {
  EXPECT_EQ(id(par_id("  Ableton ")), "ableton");
  EXPECT_EQ(id(par_id("Ableton Live")), "(aucun)");
  EXPECT_EQ(id(par_id("FL-STUDIO")), "fl-studio");
  struct C {
    const char* q;
    const char* attendu;
  };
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
  EXPECT_EQ(id(logiciel_du_fichier(".als")), "(aucun)");
  EXPECT_EQ(id(logiciel_du_fichier("als")), "(aucun)");
  EXPECT_TRUE(est_extension_de_session("BWPROJECT"));
  EXPECT_FALSE(est_extension_de_session("wav"));
  for (const char* p : {"kick.wav.asd", "take.TMP", "song.rpp-bak", "x.reapeaks", "y.PK"}) EXPECT_TRUE(est_fichier_annexe(p)) << p;
  for (const char* p : {"song.rpp", "sans", ".asd"}) EXPECT_FALSE(est_fichier_annexe(p)) << p;
  for (const char* n : {"Samples", "Ableton Project Info", "Freeze Files", "Audio", "MEDIA", "Old Versions"}) {
    EXPECT_TRUE(est_dossier_annexe(n)) << n;
  }
  for (const char* n : {"Exports", "Samples 2", "samples/x"}) EXPECT_FALSE(est_dossier_annexe(n)) << n;
}

TEST(Logiciels, Prefere) {
  const Logiciel* logic = par_id("logic");
  EXPECT_EQ(id(prefere({}, {logic})), "logic");
  EXPECT_EQ(id(prefere({{"ableton", 3}, {"logic", 3}}, {logic})), "logic");
  EXPECT_EQ(id(prefere({{"ableton", 3}, {"logic", 3}}, {})), "logic");
  EXPECT_EQ(id(prefere({{"ableton", 0}}, {})), "(aucun)");
  EXPECT_EQ(id(prefere({{"ableton", 5}, {"logic", 2}}, {logic})), "ableton");
  EXPECT_EQ(id(prefere({{"inconnu", 9}}, {})), "(aucun)");
}

TEST(Logiciels, ChoisirSession) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(choisir_session("", V{"Set Live.als"}), 0u);
  EXPECT_EQ(choisir_session("", V{"Set.als", "Set Live.als"}), 0u);
  EXPECT_EQ(choisir_session("", V{"A.als", "B.als"}), std::nullopt);
  EXPECT_EQ(choisir_session("b", V{"A.als", "B.als"}), 1u);
  EXPECT_EQ(choisir_session("A Live", V{"A Live.als", "B Live.als"}), std::nullopt);
  EXPECT_EQ(choisir_session("Set", V{"x/Set [2024-05-01 101010].als", "y/Set.als"}), 0u);
  EXPECT_EQ(choisir_session("", V{}), std::nullopt);
  EXPECT_TRUE(hors_live(V{"Beat.als"}, 0));
  EXPECT_FALSE(hors_live(V{"Beat LIVE.als"}, 0));
  EXPECT_TRUE(hors_live(V{"Beat Lives.als"}, 0));
}

TEST(Ableton, SansCrochetsEtMots) {
  EXPECT_EQ(ableton::sans_crochets("Set [2024-05-01 101010]"), "set");
  EXPECT_EQ(ableton::sans_crochets("Intro v2 2024"), "intro");
  EXPECT_EQ(ableton::sans_crochets("a]b"), "ab");
  EXPECT_EQ(ableton::sans_crochets("Cœur V2 v"), "coeur v");  // lowered before the words are taken
  EXPECT_EQ(ableton::mots("Intro v2 2024"), (std::vector<std::string>{"Intro"}));
  EXPECT_EQ(ableton::mots("V2 v x-12"), (std::vector<std::string>{"V2", "v", "x"}));
}

class Applications : public essai::BacASable {};

TEST_F(Applications, PlusGrandBundleDuPremierDossier) {
  const fs::path apps = racine / "Applications";
  const fs::path maison_apps = maison / "Applications";
  fs::create_directories(apps);
  fs::create_directories(maison_apps);
  ecrire(apps / "Ableton Live 11 Suite.app", "");
  fs::create_directories(apps / "Ableton Live 12 Suite.app");
  ecrire(apps / "Ableton Live 12 Suite.zip", "");
  ecrire(maison_apps / "Ableton Live 99.app", "");
  ecrire(maison_apps / "REAPER.APP", "");
  const std::vector<fs::path> dossiers = {racine / "absent", apps, maison_apps};
  EXPECT_EQ(application(par_id("ableton")->applications, dossiers), apps / "Ableton Live 12 Suite.app");
  ecrire(apps / "ableton live 9 Suite.app", "");
  EXPECT_EQ(application(par_id("ableton")->applications, dossiers), apps / "ableton live 9 Suite.app");
  EXPECT_EQ(application(par_id("reaper")->applications, dossiers), maison_apps / "REAPER.APP");
  EXPECT_FALSE(est_installe(dossiers, par_id("logic")->applications));
  EXPECT_EQ(dossiers_applications().back(), maison / "Applications");
}

TEST_F(Applications, ModelesPlusRecentsDAbord) {
  ecrire(racine / "b.als", "");
  ecrire(racine / "a.als", "");
  ecrire(racine / "c.als", "");
  const auto t = fs::last_write_time(racine / "a.als");
  fs::last_write_time(racine / "c.als", t + std::chrono::hours(1));
  fs::last_write_time(racine / "b.als", t);
  std::vector<fs::path> modeles = {racine / "absent.als", racine / "b.als", racine / "a.als", racine / "c.als"};
  std::ranges::sort(modeles, plus_recent_d_abord);
  EXPECT_EQ(modeles, (std::vector<fs::path>{racine / "c.als", racine / "a.als", racine / "b.als",
                                            racine / "absent.als"}));
}

}  // namespace
}  // namespace vrix::logiciels
