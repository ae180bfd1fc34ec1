/*
 * Tests the journal from its text functions up to whole processes. The first tests feed tables of
 * inputs to the masking, alert, queue-line and time-stamp functions. The later ones log through an
 * application object, then read journal.txt and the queue file back from the sandbox's data
 * folder. Cases that end in a fatal signal run in a forked child, which installs the panic handler
 * before the fault, so that the parent can check both the wait status and the lines left on disk.
 */
#include "service/journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "noyau/appli.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"
#include "tests/fuseau_horaire.hpp"

namespace vrix {
namespace {

using essai::BacASable;

struct CasMasque {
  std::string entree;
  std::string attendu;
};

// The rows pin where masking starts and stops. A signed address loses all that follows its own
// "?", plain parameters included, or starts at "X-Amz-" when the address has no "?"; the cut ends
// at a space, a closing parenthesis or a quote. A token needs 12 characters after "base64-", or 12
// counting the "eyJ" itself: "eyJabcdefghi" goes, "eyJabcdefgh" stays.
TEST(MasquerSecrets, RetireSignaturesEtJetons) {
  const std::vector<CasMasque> cas = {
      {"envoi https://s3.h/b/k?X-Amz-Algorithm=AWS4&X-Amz-Signature=abc puis la suite",
       "envoi https://s3.h/b/k?[signature retirée] puis la suite"},
      {"a http://h/p/X-Amz-Sig=1 b", "a http://h/p/[signature retirée] b"},
      {"u1?X-Amz-A=1 milieu u2?X-Amz-B=2", "u1?[signature retirée] milieu u2?[signature retirée]"},
      {"(https://h/k?a=1&X-Amz-S=2&b=3) fin", "(https://h/k?[signature retirée]) fin"},
      {"q? https://h/X-Amz-A", "q? https://h/[signature retirée]"},
      {"\"https://h/k?v=1&X-Amz-Credential=x\"", "\"https://h/k?[signature retirée]\""},
      {"c=base64-abcdefghijkl fin", "c=[jeton retiré] fin"},
      {"c=base64-abcdefghijk fin", "c=base64-abcdefghijk fin"},
      {"t eyJabcdefghi x", "t [jeton retiré] x"},
      {"t eyJabcdefgh x", "t eyJabcdefgh x"},
      {"fin base64-", "fin base64-"},
      {"base64-é après", "base64-é après"},
      // An invalid byte after the prefix is kept alone: the token after it still goes.
      {"base64-\xC3" "base64-AbCdEfGhIjKlMnOp", "base64-\xC3[jeton retiré]"},
      {"base64-\xE2\x82" "base64-AbCdEfGhIjKlMnOp fin", "base64-\xE2\x82[jeton retiré] fin"},
      {"base64-\xF0\x9F\x8E\xB5" "base64-AbCdEfGhIjKlMnOp", "base64-\xF0\x9F\x8E\xB5[jeton retiré]"},
      {"fin base64-\xC3", "fin base64-\xC3"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x", "Bearer [jeton retiré]"},
      {"eyJa eyJabcdefghijk", "eyJa [jeton retiré]"},
      {"base64-eyJhY2Nlc3NfdG9rZW4iOiJ4In0", "[jeton retiré]"},
      {"https://h/k?X-Amz-Security-Token=eyJabcdefghijklmnop ok", "https://h/k?[signature retirée] ok"},
      {"rien à cacher", "rien à cacher"},
      {"", ""},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(journal::masquer_secrets(c.entree), c.attendu) << c.entree;
  }
}

// A keyword makes a line an alert unless the line ends in "on réessaie", trailing white space
// aside; the same words earlier in the line change nothing. Matching minds capitals and accents:
// "connexion refusée" counts, "CONNEXION REFUSEE" does not.
TEST(EstAlerte, MotsCles) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {"07/03 09:05:02 Échec de l'envoi, on réessaie\n", false},
      {"07/03 09:05:02 impossible, on réessaie  ", false},
      {"07/03 09:05:02 Échec de l'envoi\n", true},
      {"connexion refusée", true},
      {"CONNEXION REFUSEE", false},
      {"ECHEC", false},
      {"on réessaie puis échec", true},
      {"tout va bien", false},
      {"panique : boum", true},
      {"fichier introuvable", true},
      {"arrêt (mémoire)", true},
      {"sauté (verrou)", true},
      // Trailing white space as Unicode has it: no-break, ideographic, line separator.
      {"07/03 09:05:02 Échec de l'envoi, on réessaie\u00A0", false},
      {"07/03 09:05:02 Échec de l'envoi, on réessaie \u3000\n", false},
      {"07/03 09:05:02 Échec de l'envoi, on réessaie\u2028", false},
      {"07/03 09:05:02 Échec, on réessaie\u00A0plus tard", true},
  };
  for (const auto& [ligne, attendu] : cas) EXPECT_EQ(journal::est_alerte(ligne), attendu) << ligne;
}

// Valid JSON of the wrong shape gives none just as broken text does, so one check covers both.
TEST(LireLigne, Cas) {
  EXPECT_EQ(journal::lire_ligne(R"({"ligne":"a b"})"), "a b");
  EXPECT_EQ(journal::lire_ligne(R"({"ligne":3})"), std::nullopt);
  EXPECT_EQ(journal::lire_ligne(R"(["ligne"])"), std::nullopt);
  EXPECT_EQ(journal::lire_ligne("pas du json"), std::nullopt);
  EXPECT_EQ(journal::lire_ligne(R"({"autre":"x"})"), std::nullopt);
}

TEST(Horodatage, Forme) {
  EXPECT_TRUE(std::regex_match(journal::horodatage(),
                               std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d)")));
}

using essai::FuseauHoraire;

TEST(Horodatage, InstantsFixesEnUtc) {
  using namespace std::chrono;
  // The stamp is in local time, so the zone is pinned; otherwise the expected texts would depend
  // on the machine.
  FuseauHoraire utc("UTC");
  // The dates sit on calendar edges: 2000 is a leap year, while 2100 is not, although 4 divides
  // it, so its 1 March directly follows 28 February.
  const std::vector<std::pair<sys_seconds, std::string>> cas = {
      {sys_days{2026y / March / 7} + 9h + 5min + 2s, "07/03 09:05:02"},
      {sys_days{2024y / February / 29} + 12h, "29/02 12:00:00"},
      {sys_days{2025y / December / 31} + 23h + 59min + 59s, "31/12 23:59:59"},
      {sys_days{2000y / February / 29}, "29/02 00:00:00"},
      {sys_days{2100y / March / 1}, "01/03 00:00:00"},
      {sys_days{1970y / January / 1}, "01/01 00:00:00"},
  };
  for (const auto& [instant, attendu] : cas) {
    EXPECT_EQ(journal::horodatage(instant), attendu);
    // The fatal-signal handler's own arithmetic gives the same stamp.
    char brut[14];
    // In UTC the shift to local time is zero, so the plain count of seconds since 1970 can be
    // passed as it is.
    journal::horodatage_brut(instant.time_since_epoch().count(), brut);
    // The stamp fills all 14 characters and leaves no room for a terminating zero, hence the
    // explicit length.
    EXPECT_EQ(std::string(brut, sizeof brut), attendu);
  }
}

// In tests on this fixture, plain ecrire(path, text) sets a file's raw content, while
// journal::ecrire logs a line.
class Journal : public BacASable {
 protected:
  // Sharing the namespace's name is harmless to calls such as journal::ecrire: before "::" the
  // language looks up namespaces and types, not functions.
  fs::path journal() const { return donnees() / "journal.txt"; }
  fs::path file() const { return donnees() / "erreurs-a-envoyer.jsonl"; }
  // A final line feed adds no empty entry, so the size is the number of lines written.
  std::vector<std::string> lignes(const fs::path& p) const {
    std::vector<std::string> sortie;
    std::istringstream flux(lire(p));
    for (std::string l; std::getline(flux, l);) sortie.push_back(l);
    return sortie;
  }
  // Keeps test output readable: journal lines also go to standard error.
  struct SansErreurStandard {
    // This initialiser runs before the constructor's body, so the duplicate still points to the
    // real standard error when dup2 replaces it.
    int sauve = ::dup(STDERR_FILENO);
    SansErreurStandard() {
      int nul = ::open("/dev/null", O_WRONLY);
      ::dup2(nul, STDERR_FILENO);
      ::close(nul);
    }
    // Descriptors belong to the whole process, so threads that log must be joined before this
    // restores the output.
    ~SansErreurStandard() {
      ::dup2(sauve, STDERR_FILENO);
      ::close(sauve);
    }
  };
};

TEST_F(Journal, LigneHorodateeMasqueeEtAlerteEnFile) {
  Appli app;
  journal::ecrire(app, "envoi de https://h/k?X-Amz-Signature=s fini");
  journal::ecrire(app, "Échec de la lecture");
  journal::ecrire(app, "Échec passager, on réessaie");
  auto j = lignes(journal());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_TRUE(std::regex_match(j[0], std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d envoi de https://h/k\?\[signature retirée\] fini)")));
  auto f = lignes(file());
  // The second message alone is queued: the first holds no keyword and the third ends in "on
  // réessaie".
  ASSERT_EQ(f.size(), 1u);
  auto texte = journal::lire_ligne(f[0]);
  ASSERT_TRUE(texte);
  // The queued text carries the stamp of the journal line, not one of its own.
  EXPECT_EQ(*texte, j[1]);
}

TEST_F(Journal, FileGardeLesCinqCentsDernieres) {
  Appli app;
  // Calling the queue directly adds no stamp, so the texts read back are exactly those given. The
  // 501st line pushes out the first, which leaves 2 to 501.
  for (int i = 1; i <= 501; ++i) journal::mettre_en_file(app, "échec " + std::to_string(i));
  auto f = lignes(file());
  ASSERT_EQ(f.size(), 500u);
  EXPECT_EQ(journal::lire_ligne(f.front()), "échec 2");
  EXPECT_EQ(journal::lire_ligne(f.back()), "échec 501");
  for (const auto& e : fs::directory_iterator(donnees())) {
    EXPECT_EQ(e.path().filename().string().find(".ecriture"), std::string::npos) << e.path();
  }
}

// Two processes on one data folder queue 150 lines each after 400 older
// ones: the queue keeps the last 500 queued, so each writer's lines that stay
// run without a gap up to its last one, and every line reads whole. Each line
// is a synced write, and a loaded machine's disk may be slow: the children
// get the whole test's bound.
TEST_F(Journal, DeuxProcessusMettentEnFileSansPerdreNiCouperDeLigne) {
  constexpr int TOURS = 150;
  {
    std::string anciennes;
    // The raw string ends just before the number, so the first line reads {"ligne":"C 1"}.
    for (int i = 1; i <= 400; ++i) anciennes += R"({"ligne":"C )" + std::to_string(i) + "\"}\n";
    ecrire(file(), anciennes);
  }
  // Both children run at once, forked from this one thread.
  std::array<pid_t, 2> enfants{};
  for (std::size_t k = 0; k < enfants.size(); ++k) {
    enfants[k] = essai::lancer_un_enfant([k] {
      // The application is built inside the child because a fork copies only the calling thread:
      // threads started earlier in the parent would not exist here.
      Appli app;
      const std::string nom = k == 0 ? "A" : "B";
      for (int i = 1; i <= TOURS; ++i) journal::mettre_en_file(app, nom + " " + std::to_string(i));
      return 0;
    });
  }
  std::array<int, 2> statuts{};
  for (std::size_t k = 0; k < enfants.size(); ++k) statuts[k] = essai::attendre_un_enfant(enfants[k], std::chrono::seconds(240));
  EXPECT_EQ(statuts, (std::array<int, 2>{0, 0}));
  // Maps a writer's name to its numbers in queue order. With nothing lost, 400 + 150 + 150 = 700
  // lines are cut to 500 from the front, so C keeps 201 to 400 while A and B keep 1 to 150,
  // however the two interleave.
  std::map<std::string, std::vector<int>> vus;
  const auto f = lignes(file());
  for (const auto& l : f) {
    auto texte = journal::lire_ligne(l);
    ASSERT_TRUE(texte) << "ligne coupée : " << l;
    const auto espace = texte->find(' ');
    ASSERT_NE(espace, std::string::npos) << *texte;
    vus[texte->substr(0, espace)].push_back(std::stoi(texte->substr(espace + 1)));
  }
  EXPECT_EQ(f.size(), journal::LIGNES_EN_FILE);
  for (const auto& [nom, numeros] : vus) {
    ASSERT_FALSE(numeros.empty());
    EXPECT_EQ(numeros.back(), nom == "C" ? 400 : TOURS) << nom;
    // A gap would mean that one process wrote back a queue it had read before the other's line
    // arrived.
    for (std::size_t i = 1; i < numeros.size(); ++i) {
      ASSERT_EQ(numeros[i], numeros[i - 1] + 1) << nom << " : ligne perdue après " << numeros[i - 1];
    }
  }
  // The loop above visits the names it found, so a writer whose lines had all vanished would go
  // unnoticed without this check.
  EXPECT_TRUE(vus.contains("A") && vus.contains("B"));
}

TEST_F(Journal, FileIllisibleCompteVideEtOctetsInvalidesRemplaces) {
  Appli app;
  // The second line is not valid UTF-8. That makes the whole queue count as empty, so the readable
  // first line goes too and one line is left after the next write.
  ecrire(file(), "{\"ligne\":\"ancienne\"}\n\xff\xfe\n");
  journal::mettre_en_file(app, std::string("chemin /tmp/\xc3(x introuvable"));
  auto f = lignes(file());
  ASSERT_EQ(f.size(), 1u);
  auto texte = journal::lire_ligne(f[0]);
  ASSERT_TRUE(texte);
  // "\xc3" opens a two-byte sequence that "(" cannot finish, so that byte alone becomes U+FFFD and
  // the parenthesis stays.
  EXPECT_EQ(*texte, "chemin /tmp/\xef\xbf\xbd(x introuvable");
}

TEST_F(Journal, RotationAuDelaDe512Kio) {
  Appli app;
  // The limit itself does not rotate: 524288 bytes stay in place, 524289 are moved.
  for (std::uintmax_t taille : {journal::TAILLE_ROTATION, journal::TAILLE_ROTATION + 1}) {
    fs::remove(donnees() / "journal.1.txt");
    ecrire(journal(), std::string(taille, 'x'));
    journal::ecrire(app, "suite");
    const bool tourne = taille > journal::TAILLE_ROTATION;
    EXPECT_EQ(fs::exists(donnees() / "journal.1.txt"), tourne) << taille;
    if (tourne) {
      // The old file keeps its exact size because rotation comes before the new line is written,
      // which then opens a fresh journal.
      EXPECT_EQ(fs::file_size(donnees() / "journal.1.txt"), taille);
      EXPECT_EQ(lignes(journal()).size(), 1u);
    } else {
      EXPECT_GT(fs::file_size(journal()), taille);
    }
  }
}

TEST_F(Journal, HuitFilsSurDeuxRotationsSansLigneCoupeeNiPerdue) {
  Appli app;
  constexpr int fils = 8;
  // A line takes 90 to 93 bytes with its line feed, so the 12,000 lines come to 1,107,120 bytes:
  // two journals filled just past 524,288, then some 58,000 bytes. The bound checked further down,
  // 8 × 1500 × 90 = 1,080,000, is less than what was written, so staying under it shows that a
  // generation was dropped.
  constexpr int par_fil = 1500;
  const std::string bourrage(60, 'b');
  {
    SansErreurStandard silence;
    std::vector<std::thread> ecrivains;
    for (int f = 0; f < fils; ++f) {
      ecrivains.emplace_back([&, f] {
        for (int i = 0; i < par_fil; ++i) {
          journal::ecrire(app, "fil " + std::to_string(f) + " ligne " + std::to_string(i) + " " + bourrage);
        }
      });
    }
    // Joining inside the block keeps standard error silenced until the last line is written.
    for (auto& t : ecrivains) t.join();
  }
  // The whole line has to match, so two lines run together or one cut short by another thread
  // fails here.
  const std::regex forme(R"(\d\d/\d\d \d\d:\d\d:\d\d fil (\d) ligne (\d+) b{60})");
  std::map<int, std::vector<int>> vues;
  for (const auto& p : {donnees() / "journal.1.txt", journal()}) {
    for (const auto& l : lignes(p)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, forme)) << l;
      vues[std::stoi(m[1])].push_back(std::stoi(m[2]));
    }
  }
  // Two rotations happened: the first generation is gone, so each thread
  // keeps exactly a contiguous run of its last lines.
  EXPECT_LT(fs::file_size(journal()) + fs::file_size(donnees() / "journal.1.txt"),
            static_cast<std::uintmax_t>(fils) * par_fil * 90);
  EXPECT_FALSE(vues.empty());
  for (int f = 0; f < fils; ++f) {
    auto& v = vues[f];
    std::sort(v.begin(), v.end());
    // A thread that finished early may have had all its lines pushed out.
    if (v.empty()) continue;
    EXPECT_EQ(v.back(), par_fil - 1);
    // A run that starts at 1000 must hold 1500 - 1000 = 500 lines; a lost line makes it shorter.
    EXPECT_EQ(v.size(), static_cast<std::size_t>(par_fil - v.front())) << "fil " << f;
  }
}

TEST_F(Journal, SignalFatalLaisseSaLigneEtSonRapportEnFile) {
  fs::create_directories(donnees());
  // Local time with a half-hour offset: the handler must follow it as horodatage does.
  FuseauHoraire fuseau("IST-5:30");
  std::string avant;
  std::string apres;
  std::string j;
  // Until the stamps taken around the child agree (a second may tick meanwhile).
  for (int essai = 0; essai < 5 && (avant.empty() || avant != apres); ++essai) {
    fs::remove(journal());
    fs::remove(file());
    // The child's stamp falls between this one and the one taken after the wait, so when both
    // agree it must equal them.
    avant = journal::horodatage();
    pid_t enfant = ::fork();
    ASSERT_GE(enfant, 0);
    if (enfant == 0) {
      int nul = ::open("/dev/null", O_WRONLY);
      ::dup2(nul, STDERR_FILENO);
      static Appli app(Appli::Options{.horloge = {}, .reglages = {}, .fils = 1});
      journal::installer_panique(app);
      ::raise(SIGSEGV);
      ::_exit(0);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    apres = journal::horodatage();
    // The child has to die of the signal itself. A handler that returned or exited would lead to a
    // normal exit status, and this would fail.
    ASSERT_TRUE(WIFSIGNALED(statut));
    EXPECT_EQ(WTERMSIG(statut), SIGSEGV);
    j = lire(journal());
  }
  ASSERT_EQ(avant, apres);
  // The message begins with a line feed, so the stamp and its space stand alone on the line above
  // the panic text.
  EXPECT_EQ(j, avant + " \npanique : signal SIGSEGV (accès mémoire invalide)\n");
  // The report waits in the queue as any alert line does.
  auto f = lignes(file());
  // The inner line feed does not split the entry, since JSON writes it as an escape; the closing
  // one is not part of the queued text.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(journal::lire_ligne(f[0]), avant + " \npanique : signal SIGSEGV (accès mémoire invalide)");
}

TEST_F(Journal, ExceptionQuiSortDUneTacheEstUnePanique) {
  Appli app;
  app.lancer("essai", []() -> asio::awaitable<void> {
    throw std::runtime_error("boum");
    // Never reached, but the keyword makes the lambda a coroutine. Without it the exception would
    // leave the plain call that creates the task instead of the running task.
    co_return;
  });
  std::atomic<bool> suite{false};
  app.lancer_fil("fil-essai", [] { throw std::runtime_error("crac"); });
  // The task and the thread fail in no fixed order, so the wait, ten seconds at most, is for both
  // texts.
  auto les_deux = [&] {
    const std::string f = lire(journal());
    return f.find("crac") != std::string::npos && f.find("boum") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !les_deux(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A later task must still run: the exception ends its own task, not the threads that serve the
  // others.
  app.lancer("suivante", [&]() -> asio::awaitable<void> {
    suite = true;
    co_return;
  });
  for (int i = 0; i < 500 && !suite; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(suite);
  const std::string j = lire(journal());
  EXPECT_NE(j.find("\npanique : essai : boum\n"), std::string::npos) << j;
  EXPECT_NE(j.find("\npanique : fil-essai : crac\n"), std::string::npos) << j;
  EXPECT_NE(lire(file()).find("panique : essai : boum"), std::string::npos);
}

}  // namespace
}  // namespace vrix

namespace vrix {
namespace {

// Being volatile, the flag must be read at run time, so the compiler cannot take the recursion for
// endless and transform it.
volatile bool arret_debordement = false;

// Left to the guard page: the address checker would stop it first, with its
// own report, before the signal this test is about.
[[gnu::noinline, gnu::no_sanitize_address]] int deborder(int n) {
  // At 4096 bytes or more a frame, the stack is used up after a modest number of calls; volatile
  // keeps the array from being optimised away.
  volatile char tampon[4096];
  tampon[0] = static_cast<char>(n);
  if (arret_debordement) return 0;
  // The addition after the call keeps this from being a tail call, which could become a loop that
  // uses no stack.
  return deborder(n + 1) + tampon[0];
}

class PileDeSignaux : public essai::BacASable {};

// A stack overflow on each kind of thread the application starts still writes
// its panic line: the handler runs on the thread's own signal stack.
TEST_F(PileDeSignaux, DebordementSurChaqueFilDeLAppliLaisseSaLigne) {
  enum class Ou { Fil, Tache, Bloquant };
  for (Ou ou : {Ou::Fil, Ou::Tache, Ou::Bloquant}) {
    // Emptying the folder makes sure that the panic line found below comes from this round's
    // child.
    fs::remove_all(donnees());
    fs::create_directories(donnees());
    pid_t enfant = ::fork();
    ASSERT_GE(enfant, 0);
    if (enfant == 0) {
      int nul = ::open("/dev/null", O_WRONLY);
      ::dup2(nul, STDERR_FILENO);
      static Appli app(Appli::Options{
          .horloge = {}, .reglages = Reglages::de_construction(), .fils = 1, .fils_bloquants = 1});
      journal::installer_panique(app);
      // The overflow strikes on another thread, so the main thread merely waits in pause() until
      // the signal ends the whole process.
      switch (ou) {
        case Ou::Fil:
          app.lancer_fil("debordement", [] { deborder(1); });
          break;
        case Ou::Tache:
          app.lancer("debordement", []() -> asio::awaitable<void> {
            deborder(1);
            co_return;
          });
          break;
        case Ou::Bloquant:
          app.lancer_bloquant("debordement", [] { deborder(1); });
          break;
      }
      ::pause();
      ::_exit(0);
    }
    int statut = 0;
    ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
    ASSERT_TRUE(WIFSIGNALED(statut)) << static_cast<int>(ou);
    EXPECT_EQ(WTERMSIG(statut), SIGSEGV) << static_cast<int>(ou);
    EXPECT_NE(lire(donnees() / "journal.txt").find("\npanique : signal SIGSEGV"), std::string::npos)
        << static_cast<int>(ou);
  }
}

}  // namespace
}  // namespace vrix
