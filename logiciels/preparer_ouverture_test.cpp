/*
 * Checks how files are ordered for an opening and how a program is launched on a session. The two
 * sorting tests work on made-up paths and compare the order of the file ids. The launch tests run
 * the system opener against small shell scripts in a sandbox: each script writes down the
 * arguments it got, and the test waits for that record and reads it back. Launching is
 * asynchronous, so a successful return from ouvrir does not yet mean that the script has written
 * anything.
 */
#include "logiciels/preparer_ouverture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "noyau/appli.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/lancement_session.hpp"
#include "plateforme/ouvreur.hpp"
#include "service/commun.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/occurrences.hpp"

namespace vrix::ouvrir {
namespace {

using namespace std::chrono_literals;

// Each entry covers one rule: 3 is a session by extension but sits in a side folder, 5 is a
// session outside the project, and 7 has its extension in capitals. The expected lists also fix
// that the input order survives on both sides.
TEST(SeparerSessions, LesSessionsHorsDesDossiersAnnexesDAbord) {
  const fs::path d = "/m/Chanson";
  const std::vector<FichierADescendre> liste = {
      {"1", d / "Samples/kick.wav"},  {"2", d / "Chanson.als"},       {"3", d / "Backup/Chanson [2024].als"},
      {"4", d / "Mix/Chanson.rpp"},   {"5", "/ailleurs/Autre.als"},   {"6", d / "Notes.txt"},
      {"7", d / "Reprise.ALS"},
  };
  const auto [sessions, autres] = separer_sessions(d, liste);
  std::vector<std::string> s, a;
  for (const auto& f : sessions) s.push_back(f.fichier);
  for (const auto& f : autres) a.push_back(f.fichier);
  EXPECT_EQ(s, (std::vector<std::string>{"2", "4", "7"}));
  EXPECT_EQ(a, (std::vector<std::string>{"1", "3", "5", "6"}));
}

// Entries 2 and 3 differ from the names only in letter case, accented letter included, and must
// match. Entry 4 has a matching file name in another folder and must not.
TEST(SeparerSonsNommes, ParLaCleDeComparaisonDuChemin) {
  const std::set<std::string> noms = {commun::nom_comparable("/m/C/Samples/Kick Été.wav"),
                                      commun::nom_comparable("/m/C/Samples/snare.wav")};
  const std::vector<FichierADescendre> liste = {
      {"1", "/m/C/Samples/hat.wav"}, {"2", "/m/C/Samples/KICK été.wav"}, {"3", "/m/C/Samples/SNARE.WAV"},
      {"4", "/m/C/Autres/snare.wav"}, {"5", "/m/C/Samples/open.wav"},
  };
  const auto [nommes, reste] = separer_sons_nommes(liste, noms);
  std::vector<std::string> n, r;
  for (const auto& f : nommes) n.push_back(f.fichier);
  for (const auto& f : reste) r.push_back(f.fichier);
  EXPECT_EQ(n, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(r, (std::vector<std::string>{"1", "4", "5"}));
}

// The real opener on stub programs that record their arguments.
class OuvrirAvec : public essai::BacASable {
 protected:
  // The sandbox is set up before the Appli is built, so that the application starts inside it. The
  // clock is a manual one, while the opener is the real one.
  void SetUp() override {
    BacASable::SetUp();
    Appli::Options o;
    o.horloge = std::make_unique<plateforme::essai::HorlogeManuelle>();
    o.ouvreur = plateforme::ouvreur_systeme();
    app = std::make_unique<Appli>(std::move(o));
  }
  void TearDown() override {
    // The application goes first, while the sandbox it works in still exists.
    app.reset();
    BacASable::TearDown();
  }

  // A program that appends each of its arguments, NUL-ended, to "<itself>.args".
  static fs::path souche(const fs::path& chemin) {
    // Ending each argument with NUL keeps a name containing a line feed in one piece, as NUL is
    // the one byte an argument cannot hold. The script needs the execute permission set below to
    // be launched directly.
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"$0.args\"\n");
    fs::permissions(chemin, fs::perms::owner_all);
    return chemin;
  }
  // A desktop entry in the sandbox's XDG data folder that runs `programme` on one file.
  fs::path entree(const std::string& nom, const fs::path& programme, const std::string& type = "Application") {
    const fs::path e = maison / ".local/share/applications" / nom;
    fs::create_directories(e.parent_path());
    ecrire(e, "[Desktop Entry]\nType=" + type + "\nName=Souche\nURL=https://vrix.app\nExec=" +
                  plateforme::commande_exec(programme.string()) + " %f\n");
    return e;
  }
  static std::vector<std::string> recus(const fs::path& programme) {
    const fs::path args = programme.string() + ".args";
    // The file is made by the redirection before the program writes to it.
    std::string t;
    // The record is complete only once its last byte is NUL; an existing or non-empty file may
    // still be in the middle of a write. If the wait runs out, the empty list makes the caller's
    // comparison fail.
    if (!essai::attendre([&] {
          std::error_code ec;
          if (!fs::exists(args, ec)) return false;
          t = lire(args);
          return !t.empty() && t.back() == '\0';
        }))
      return {};
    std::vector<std::string> r;
    // Each NUL closes one argument: "a\0b\0" gives "a" from 0 to 1, then "b" from 2 to 3, and the
    // search from 4 finds nothing and stops.
    for (std::size_t debut = 0, fin; (fin = t.find('\0', debut)) != std::string::npos; debut = fin + 1)
      r.push_back(t.substr(debut, fin - debut));
    return r;
  }
  fs::path session(const std::string& nom) {
    const fs::path s = maison / "VRIX" / "Chanson" / nom;
    fs::create_directories(s.parent_path());
    ecrire(s, "set");
    return s;
  }
  Resultat<void> ouvrir(const fs::path& application, const fs::path& s) {
    // The coroutine runs on the application's executor while the test thread blocks on the future,
    // which also rethrows an exception raised inside.
    return asio::co_spawn(app->executeur(), ouvrir_avec(*app, application, s), asio::use_future).get();
  }
  std::string journal() const {
    const fs::path j = donnees() / "journal.txt";
    return fs::exists(j) ? lire(j) : std::string();
  }

  std::unique_ptr<Appli> app;
};

// Hostile names reach the program whole, as one argument each, and nothing
// runs them through a shell.
TEST_F(OuvrirAvec, LaSoucheRecoitLeCheminIntact) {
  const std::vector<std::string> noms = {"Chanson.als", "--help.als", "$(touch pwned)\n`touch pwned`; x.als"};
  for (std::size_t i = 0; i < noms.size(); ++i) {
    // Each name gets its own program, because the script appends to its record and a shared one
    // would mix the arguments of several launches.
    const auto prog = souche(maison / "bin" / ("souche-" + std::to_string(i)));
    const auto s = session(noms[i]);
    ASSERT_TRUE(ouvrir(entree("souche-" + std::to_string(i) + ".desktop", prog), s)) << noms[i];
    EXPECT_EQ(recus(prog), std::vector<std::string>{s.string()}) << noms[i];
  }
  // The bundle form, in a folder whose name holds ";" and quotes.
  const fs::path paquet = maison / "Apps;\"x'" / "Souche \"Live\".app";
  const auto prog = souche(paquet / "Contents" / "MacOS" / "Souche \"Live\"");
  const auto s = session(noms[2]);
  // Relative: the program gets the absolute path.
  const fs::path ici = fs::current_path();
  // The current folder belongs to the whole process. It is restored before the assertion, which
  // leaves the test at once on failure.
  fs::current_path(s.parent_path());
  const bool lance = ouvrir(paquet, s.filename()).has_value();
  fs::current_path(ici);
  ASSERT_TRUE(lance);
  EXPECT_EQ(recus(prog), std::vector<std::string>{s.string()});
  // An absence can't be waited for, so a short pause gives a stray command time to act. The
  // folders checked next are those where a relative "touch pwned" could plausibly land.
  std::this_thread::sleep_for(100ms);
  for (const auto& ou : {maison, s.parent_path(), maison / "bin", fs::current_path()})
    EXPECT_FALSE(fs::exists(ou / "pwned")) << ou;
}

TEST_F(OuvrirAvec, LesRefusNommentLApplication) {
  const auto s = session("Chanson.als");
  const auto prog = souche(maison / "bin" / "souche");
  // The entry is readable but of type Link, so it is refused as something that can't be launched,
  // and the message names it.
  const fs::path lien = entree("Lien.desktop", prog, "Link");
  auto r = ouvrir(lien, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Le Mac n'a pas pu ouvrir la session dans Lien.");

  const fs::path vide = maison / "Apps" / "Vide.app";
  fs::create_directories(vide / "Contents" / "MacOS");
  r = ouvrir(vide, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Le Mac n'a pas pu ouvrir la session dans Vide.");
  // Both refusals so far concern applications that could be read, so the system's text must not
  // have been logged.
  EXPECT_EQ(journal().find("open -a"), std::string::npos) << journal();

  // An entry that cannot be read at all: the system's words go to the journal.
  for (const fs::path& illisible : {maison / "Apps" / "Absente.desktop", maison / "Apps" / "Absente.app",
                                    maison / "Apps" / "Vide.app" / "Contents"}) {
    r = ouvrir(illisible, s);
    ASSERT_FALSE(r) << illisible;
    EXPECT_EQ(r.error(), "Le Mac n'a pas pu ouvrir la session.") << illisible;
  }
  // One journal line for each of the three unreadable paths, and none from the two earlier
  // refusals.
  EXPECT_EQ(essai::occurrences(journal(), "ouvrir : open -a : "), 3u) << journal();
  EXPECT_FALSE(fs::exists(prog.string() + ".args"));
}

}  // namespace
}  // namespace vrix::ouvrir
