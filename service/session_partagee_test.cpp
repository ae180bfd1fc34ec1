/*
 * Checks how the signed-in session is handed over as a small JSON document in a shared folder. The
 * fixture signs in, transmettre_session runs to its end, and the tests look at what it leaves: the
 * text of session.json, its mode, its neighbours in the folder, the journal and the value
 * returned. The last test counts library exports instead, which depend on the flag
 * bibliotheque_a_refaire, on the deposits and on how many rounds went through before.
 */
#include "service/session_partagee.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/fichiers.hpp"
#include "tests/session_double.hpp"

namespace vrix::fichiers {
namespace {

// The mask drops the file type bits and keeps the permissions. A failed stat marks the test as
// failed and yields 0.
unsigned mode(const fs::path& p) {
  struct stat s{};
  EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

class SessionPartagee : public essai::SessionDouble {
 protected:
  void TearDown() override {
    bibliotheque_a_refaire = false;
    SessionDouble::TearDown();
  }
  fs::path conteneur() const { return *conteneur_partage(); }
  fs::path fichier() const { return conteneur() / "session.json"; }
  // Spelled out without a JSON library, so that key order and the absence of blanks are checked
  // too. The values go in unescaped: none may hold a quote or a backslash.
  std::string attendu(const std::string& jeton) const {
    return R"({"cle":")" + d->cle_anon() + R"(","jeton":")" + jeton + R"(","org":")" +
           app->reglages().organisation + R"(","rest":"https://vrixdoubleessai00001.supabase.test/rest/v1","site":")" +
           d->site() + R"("})";
  }
};

TEST_F(SessionPartagee, DocumentCompactEtPrive) {
  const std::string jeton = connecter(3600);
  // A file created with 0666 would end as 0644 under the first mask and as 0666 under the second;
  // 0600 under both shows that the caller's mask has no say.
  for (mode_t masque : {mode_t{022}, mode_t{0}}) {
    // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
    // test.
    const mode_t avant = ::umask(masque);
    const bool ecrit = attendre(transmettre_session(*app));
    ::umask(avant);
    ASSERT_TRUE(ecrit) << journal_appli();
    EXPECT_EQ(lire(fichier()), attendu(jeton));
    EXPECT_EQ(mode(fichier()), 0600u) << masque;
    EXPECT_EQ(mode(conteneur()), 0700u) << masque;
    for (const auto& e : fs::directory_iterator(conteneur())) EXPECT_EQ(e.path(), fichier());
    // The second mask must meet a folder not yet made, or the 0700 of the first pass would answer
    // for it.
    fs::remove_all(conteneur());
  }
  EXPECT_TRUE(conteneur().string().ends_with("/QX3TB7LW2N.app.vrix.radivo"));
}

TEST_F(SessionPartagee, UnJetonDe500SecondesEstEcritTelQuel) {
  const std::string jeton = connecter(500);
  ASSERT_TRUE(attendre(transmettre_session(*app)));
  EXPECT_EQ(lire(fichier()), attendu(jeton));
  EXPECT_EQ(bureau->compteurs("principale").rechargements, 0);
}

TEST_F(SessionPartagee, SansSessionLeFichierResteTelQuel) {
  connecter(3600);
  ASSERT_TRUE(attendre(transmettre_session(*app)));
  const std::string avant = lire(fichier());
  deconnecter();
  EXPECT_FALSE(attendre(transmettre_session(*app)));
  EXPECT_EQ(lire(fichier()), avant);
  EXPECT_NE(journal_appli().find("fichiers : session pas transmise à l'extension (pas de session)"),
            std::string::npos);
}

// Written as every state file is (synced, then renamed, then the folder
// synced), with what a secret adds: a leftover of a killed writer, which holds
// a token, goes; a failed write leaves no copy of the token behind; a link at
// the target is replaced, never followed.
TEST_F(SessionPartagee, EcritureAtomiquePriveeSansResteNiLien) {
  const std::string jeton = connecter(3600);
  fs::create_directories(conteneur());
  // A child that has ended and been waited for gives a process number with no live writer behind
  // it.
  const pid_t enfant = ::fork();
  if (enfant == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(enfant, nullptr, 0), enfant);
  const fs::path reste = conteneur() / ("session.json.ecriture." + std::to_string(enfant) + ".1");
  ecrire(reste, "ancien jeton");
  const fs::path ailleurs = racine / "ailleurs.json";
  ecrire(ailleurs, "à garder");
  fs::create_symlink(ailleurs, fichier());

  ASSERT_TRUE(attendre(transmettre_session(*app))) << journal_appli();
  EXPECT_FALSE(fs::exists(reste));
  EXPECT_FALSE(fs::is_symlink(fichier()));
  EXPECT_EQ(lire(fichier()), attendu(jeton));
  EXPECT_EQ(mode(fichier()), 0600u);
  EXPECT_EQ(lire(ailleurs), "à garder");

  fs::remove(fichier());
  fs::create_directories(fichier() / "occupe");  // the rename fails on a non-empty folder
  EXPECT_FALSE(attendre(transmettre_session(*app)));
  EXPECT_NE(journal_appli().find("fichiers : session pas transmise à l'extension ("), std::string::npos);
  for (const auto& e : fs::directory_iterator(conteneur())) EXPECT_EQ(e.path(), fichier());
}

TEST_F(SessionPartagee, BibliothequeRefaiteTousLesCinqToursOuSurDemande) {
  connecter(3600);
  int exports = 0;
  bool depots_changes = false;
  AppelsFinder appels;
  // The exchange consumes the answer: a value still true after the round means that the pass did
  // not run.
  appels.traiter_depots = [&]() -> asio::awaitable<bool> { co_return std::exchange(depots_changes, false); };
  appels.ecrire_arbre = [&]() -> asio::awaitable<void> {
    ++exports;
    co_return;
  };
  struct Tour {
    const char* nom;
    bool drapeau = false;  // set before the round
    bool depots = false;   // the deposit pass answers true
    bool session = true;
    bool exporte = false;
  };
  // A round exports when its number is a multiple of five, when the flag is up or when the
  // deposits changed. The failed round takes no number and leaves the flag up, so round 4 exports
  // and lowers it. Round 5 is due by its number alone and leaves its flag for round 6.
  const std::vector<Tour> tours = {
      {.nom = "0", .exporte = true},
      {.nom = "1"},
      {.nom = "2 avec drapeau", .drapeau = true, .exporte = true},
      {.nom = "3 après dépôts", .depots = true, .exporte = true},
      {.nom = "échoué", .drapeau = true, .depots = true, .session = false},
      {.nom = "4 : le drapeau d'avant l'échec reste", .exporte = true},
      {.nom = "5 avec drapeau", .drapeau = true, .exporte = true},
      {.nom = "6 : le drapeau a survécu au tour 5", .exporte = true},
      {.nom = "7"},
  };
  for (const auto& t : tours) {
    if (t.drapeau) bibliotheque_a_refaire = true;
    depots_changes = t.depots;
    if (t.session) {
      connecter(3600);
    } else {
      deconnecter();
    }
    const int avant = exports;
    EXPECT_EQ(attendre(transmettre_session(*app, appels)), t.session) << t.nom;
    EXPECT_EQ(exports - avant, t.exporte ? 1 : 0) << t.nom;
    // A failed round does not run the deposit pass either.
    if (!t.session) {
      EXPECT_TRUE(depots_changes) << t.nom;
    }
  }
  EXPECT_FALSE(bibliotheque_a_refaire);
}

}  // namespace
}  // namespace vrix::fichiers
