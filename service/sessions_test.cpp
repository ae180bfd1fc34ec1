/*
 * Builds small folder trees under a test root and checks which project files the search finds,
 * which one counts as latest, and how linked folders and templates are counted and ordered. The
 * checks turn on names, places and dates, so the files hold a mere "x". chemins sorts what the
 * search returned, so comparisons made through it do not hang on the order found; the tie test
 * reads that order directly.
 */
#include "service/sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/registre_essai.hpp"

namespace vrix::commun {
namespace {

using namespace std::chrono_literals;

class SessionsDesDossiers : public essai::RegistreEssai {
 protected:
  fs::path fichier(const fs::path& chemin, std::optional<fs::file_time_type> date = std::nullopt) {
    ecrire(chemin, "x");
    // Dated after the write, since writing sets the modification time itself.
    if (date) fs::last_write_time(chemin, *date);
    return chemin;
  }
  static std::vector<fs::path> chemins(const std::vector<SessionTrouvee>& s) {
    std::vector<fs::path> v;
    for (const auto& t : s) v.push_back(t.chemin);
    std::ranges::sort(v);
    return v;
  }
};

TEST_F(SessionsDesDossiers, QuatreNiveauxPlusBasMaisPasCinq) {
  const fs::path d = racine / "projet";
  // The folder `d` lies four levels below `projet`, so its file is found; `e` is the fifth and is
  // not entered.
  const auto trouve = fichier(d / "a/b/c/d/Song.als");
  fichier(d / "a/b/c/d/e/Song.als");
  EXPECT_EQ(chemins(sessions_du_dossier(d)), std::vector<fs::path>{trouve});
}

TEST_F(SessionsDesDossiers, DossiersSautes) {
  const fs::path d = racine / "projet";
  const auto garde = fichier(d / "Garde/Song.als");
  // Each name is tried at the top and again inside Garde, so the single result shows that the skip
  // holds at both depths, and for three spellings of Samples.
  for (const char* nom : {"Samples", "SAMPLES", "samples", ".hidden", "_Exports 2024", "Song (plugins à jour)",
                          "Song (plugins à jour 2)", "Backup", "Ableton Project Info"}) {
    fichier(d / nom / "Song.als");
    fichier(d / "Garde" / nom / "Song.cpr");
  }
  fichier(d / ".Cache.als");
  EXPECT_EQ(chemins(sessions_du_dossier(d)), std::vector<fs::path>{garde});
}

TEST_F(SessionsDesDossiers, UnPaquetLogicEstUnSeulFichier) {
  const fs::path d = racine / "projet";
  fichier(d / "Song.logicx/Alternatives/000/Inner.als");
  fichier(d / "Song.logicx/Resources/x.cpr");
  auto s = sessions_du_dossier(d);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].chemin, d / "Song.logicx");
  EXPECT_EQ(s[0].logiciel->id, "logic");
}

TEST_F(SessionsDesDossiers, LePlusRecentCompteUneFoisParDossierLie) {
  const auto maintenant = fs::file_time_type::clock::now();
  const fs::path un = racine / "Un";
  // The day-old .als loses to the .cpr one folder down, so `Un` counts for cubase alone.
  fichier(un / "Set.als", maintenant - 24h);
  const auto cubase = fichier(un / "Morceau/Projet.cpr", maintenant);
  auto derniere = derniere_session(un);
  ASSERT_TRUE(derniere);
  EXPECT_EQ(derniere->chemin, cubase);
  EXPECT_EQ(derniere->logiciel->id, "cubase");

  const fs::path deux = racine / "Deux";
  const fs::path trois = racine / "Trois";
  fichier(deux / "A.als", maintenant);
  fichier(trois / "B.als", maintenant);
  fs::create_directories(racine / "Sans session");
  registre::relier(*app, un, "p1");
  registre::relier(*app, deux, "p2");
  registre::relier(*app, trois, "p2");
  registre::relier(*app, racine / "Sans session", "p3");
  registre::relier(*app, racine / "Absent", "p4");
  // Folders are counted, not link ids: p2 has two and adds 2 to ableton. The folder without a
  // session and the one that does not exist add nothing.
  EXPECT_EQ(logiciels_des_projets(*app),
            (std::map<std::string, std::uint64_t, std::less<>>{{"ableton", 2}, {"cubase", 1}}));
  EXPECT_EQ(logiciels::comptes_par_logiciel(*app), logiciels_des_projets(*app));
}

TEST_F(SessionsDesDossiers, ATempsEgalLeDernierTrouve) {
  const auto t = fs::file_time_type::clock::now() - 1h;
  const fs::path d = racine / "projet";
  fichier(d / "a.als", t);
  fichier(d / "b.flp", t);
  fichier(d / "c.rpp", t - 1s);
  const auto s = sessions_du_dossier(d);
  ASSERT_EQ(s.size(), 3u);
  std::vector<fs::path> egaux;
  for (const auto& x : s) {
    // The .rpp is one second older and cannot win. The expected file is read off the search's own
    // order, so the check does not presume which of the two comes first.
    if (x.chemin.extension() != ".rpp") egaux.push_back(x.chemin);
  }
  EXPECT_EQ(derniere_session(d)->chemin, egaux.back());
  EXPECT_EQ(derniere_session(racine / "rien"), std::nullopt);
}

TEST_F(SessionsDesDossiers, ModelesDuPlusRecentAuPlusAncien) {
  const auto t = fs::file_time_type::clock::now();
  const auto* live = logiciels::par_id("ableton");
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(modeles_du_logiciel(*live, maison).empty()) << "aucun dossier de modèles";
  const fs::path musique = maison / "Music/Ableton/User Library/Templates";
  const fs::path documents = maison / "Documents/Ableton/User Library/Templates";
  const auto ancien = fichier(musique / "Ancien.als", t - 48h);
  const auto recent = fichier(musique / "Récent.ALS", t);
  const auto milieu = fichier(documents / "Milieu.als", t - 24h);
  // Same date for both: the expected list puts B.als of Documents before Z.als of Music.
  const auto egal_b = fichier(documents / "B.als", t - 72h);
  const auto egal_a = fichier(musique / "Z.als", t - 72h);
  // None of these three is listed, though they bear the newest date: another program's file, a
  // text file, and a template one folder too deep.
  fichier(musique / "Autre.cpr", t);
  fichier(musique / "notes.txt", t);
  fichier(musique / "Sous/Profond.als", t);
  EXPECT_EQ(modeles_du_logiciel(*live, maison), (std::vector<fs::path>{recent, milieu, ancien, egal_b, egal_a}));
}

}  // namespace
}  // namespace vrix::commun
