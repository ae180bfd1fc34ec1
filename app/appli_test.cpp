/*
 * Tests the application's runtime, its shared states, the reading of its settings and the choice
 * of its data folder. Waits run on a manual clock: a test first sees the waiters registered, then
 * moves the time, so six hours pass at once. Behaviour that would end or alter the process, such
 * as start-up as another user or a stack overflow, runs in a forked child. The parent judges that
 * child by its exit status and by the files it leaves.
 */
#include "app/appli.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "app/demarrer.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/journal.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using plateforme::essai::HorlogeManuelle;

// Gives the clock to the application and keeps a plain pointer to drive it. Members are
// initialised in declaration order, so `horloge` must stay before `app`: h.get() has to run before
// the move empties `h`. The pointer is good for as long as `app` lives.
struct AvecHorlogeManuelle {
  HorlogeManuelle* horloge;
  Appli app;
  explicit AvecHorlogeManuelle(std::unique_ptr<HorlogeManuelle> h = std::make_unique<HorlogeManuelle>())
      : horloge(h.get()), app(Appli::Options{.horloge = std::move(h), .reglages = Reglages::de_construction()}) {}
};

TEST(HorlogeManuelle, SixHeuresSansDormirPourUneTacheEtUnFil) {
  AvecHorlogeManuelle a;
  const auto debut = a.horloge->instant();
  std::atomic<int> finis{0};
  a.app.lancer("attente", [&]() -> asio::awaitable<void> {
    co_await a.app.horloge().attendre(6h);
    ++finis;
  });
  std::thread fil([&] {
    a.app.horloge().dormir(6h);
    ++finis;
  });
  // Both waits must be registered before the time moves. A wait that began after the first advance
  // would count its six hours from there and still be pending at the end.
  ASSERT_TRUE(a.horloge->attendre_en_attente(2, 5s));
  // One minute short: both still wait on the clock, whatever real time passes.
  a.horloge->avancer(5h + 59min);
  EXPECT_EQ(a.horloge->en_attente(), 2u);
  EXPECT_EQ(finis, 0);
  a.horloge->avancer(1min);
  // Bounded, never reached unless the waits ignore the clock.
  EXPECT_TRUE(a.horloge->attendre_en_attente(0, 5s));
  fil.join();
  // An empty waiting list says the waits were released, not that the coroutine has run its
  // increment. The thread is joined, but the coroutine has nothing to join, so the count is polled
  // for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && finis < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finis, 2);
  EXPECT_EQ(a.horloge->instant() - debut, 6h);
}

// The promise is fulfilled after the co_await, so a ready future proves that the coroutine itself
// resumed, beyond the clock dropping its entry.
TEST(HorlogeManuelle, TacheReprendApresSonEcheance) {
  AvecHorlogeManuelle a;
  std::promise<void> finie;
  auto f = finie.get_future();
  a.app.lancer("attente", [&]() -> asio::awaitable<void> {
    co_await a.app.horloge().attendre(6h);
    finie.set_value();
  });
  ASSERT_TRUE(a.horloge->attendre_en_attente(1, 5s));
  a.horloge->avancer(6h);
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.horloge->en_attente(), 0u);
}

TEST(HorlogeManuelle, AttenteAbandonneeQuandLAppliSArrete) {
  AvecHorlogeManuelle a;
  a.app.lancer("jamais", [&]() -> asio::awaitable<void> { co_await a.app.horloge().attendre(24h); });
  // Without this the application could be destroyed before the coroutine reached its wait, and the
  // test would exercise nothing.
  ASSERT_TRUE(a.horloge->attendre_en_attente(1, 5s));
  // Destroying the application with a pending wait must not crash.
}

// Covers the three outcomes of a blocking call: a value, an exception that crosses back to the
// co_await, and a function returning void. The promise carries the results to the test's thread,
// where the assertions are made.
TEST(Appli, BloquantRendSaValeurEtSonException) {
  Appli app;
  std::promise<std::pair<int, std::string>> resultat;
  app.lancer("bloquant", [&]() -> asio::awaitable<void> {
    int v = co_await app.bloquant([] { return 42; });
    std::string e;
    try {
      co_await app.bloquant([]() -> int { throw std::runtime_error("non"); });
    } catch (const std::exception& x) {
      e = x.what();
    }
    co_await app.bloquant([] {});
    resultat.set_value({v, e});
  });
  auto f = resultat.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [v, e] = f.get();
  EXPECT_EQ(v, 42);
  EXPECT_EQ(e, "non");
}

TEST(Appli, EtatsPartages) {
  Appli app;
  struct Compteur {
    int n = 0;
  };
  // With no state registered, the trying form returns null and the direct one throws.
  EXPECT_EQ(app.essayer_etat<Compteur>(), nullptr);
  EXPECT_THROW(app.etat<Compteur>(), std::logic_error);
  auto& premier = app.gerer(Compteur{3});
  // The state starts at 3 and gains 1, so the copy read next holds 4.
  app.etat<Compteur>().avec([](Compteur& c) { c.n += 1; });
  EXPECT_EQ(app.etat<Compteur>().copie().n, 4);
  // A second registration would leave `premier` dangling: refused, the first one stays.
  EXPECT_THROW(app.gerer(Compteur{9}), std::logic_error);
  EXPECT_EQ(&app.etat<Compteur>(), &premier);
  EXPECT_EQ(premier.copie().n, 4);

  struct Autre {};
  // A state created on demand counts as registered too, so a later `gerer` of that type is
  // refused.
  app.etat_ou_nouveau<Autre>();
  EXPECT_THROW(app.gerer(Autre{}), std::logic_error);
}

TEST(Reglages, Hotes) {
  // Four entries, two kept: `mauvais` has no `=` and the one between the two commas is empty. Both
  // are skipped without losing the entry that follows.
  auto h = Reglages::lire_hotes("a.b:443=127.0.0.1:1000,mauvais,,c:443=127.0.0.1:2");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].demande, "a.b:443");
  EXPECT_EQ(h[0].vers, "127.0.0.1:1000");
  EXPECT_EQ(h[1].demande, "c:443");
  EXPECT_FALSE(h[0].websocket);

  auto ws = Reglages::lire_hotes("r.d:443=127.0.0.1:1,wss://r.d:443=127.0.0.1:2,wss://=127.0.0.1:3");
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1].demande, "r.d:443");
  EXPECT_EQ(ws[1].vers, "127.0.0.1:2");
  EXPECT_TRUE(ws[1].websocket);
  EXPECT_FALSE(ws[0].websocket);
}

}  // namespace
}  // namespace vrix

namespace vrix {
namespace {

class AppliBac : public essai::BacASable {};

TEST_F(AppliBac, ReglagesDEssaiLusUneFoisAuDemarrage) {
  // The variables are set before `app` because a default-built application reads its settings in
  // its constructor. The change made afterwards must not show.
  definir("VRIX_TEST_SITE", "https://site.essai:8443");
  definir("VRIX_TEST_DOMAINE", "supabase.essai");
  definir("VRIX_TEST_AC", (racine / "ac.pem").string());
  definir("VRIX_TEST_HOTES", "ref.supabase.essai:443=127.0.0.1:9");
  Appli app;
  definir("VRIX_TEST_SITE", "https://plus-tard.essai");
  EXPECT_EQ(app.reglages().site, "https://site.essai:8443");
  EXPECT_EQ(app.reglages().domaine_supabase, "supabase.essai");
  EXPECT_EQ(app.reglages().ac_essai, racine / "ac.pem");
  ASSERT_EQ(app.reglages().hotes.size(), 1u);
  EXPECT_EQ(app.reglages().hotes[0].vers, "127.0.0.1:9");
}

TEST_F(AppliBac, DossierDeDonneesSelonLaMaisonDuBureau) {
  Appli app;
  EXPECT_EQ(app.dossier_donnees(), maison / ".local/share/app.vrix.radivo");
  // A relative XDG_DATA_HOME is ignored, and the folder under the home stays in use.
  definir("XDG_DATA_HOME", "relatif/ignore");
  EXPECT_EQ(app.dossier_donnees(), maison / ".local/share/app.vrix.radivo");
  // An empty or relative HOME falls back to the password database, never to the working folder.
  for (const char* home : {"", "relatif", "./maison"}) {
    definir("HOME", home);
    // Removed on each pass because the previous one left an absolute value, which would hide the
    // effect of HOME.
    definir("XDG_DATA_HOME", std::nullopt);
    auto donnees = app.dossier_donnees();
    ASSERT_TRUE(donnees) << home;
    EXPECT_TRUE(donnees->is_absolute()) << home;
    EXPECT_EQ(donnees->filename(), "app.vrix.radivo");
    definir("XDG_DATA_HOME", (racine / "xdg").string());
    EXPECT_EQ(app.dossier_donnees(), racine / "xdg/app.vrix.radivo") << home;
  }
}

// A user with no entry in the password database, for a home that the system cannot give.
uid_t utilisateur_sans_entree() {
  for (uid_t u = 59999; u > 50000; --u) {
    if (::getpwuid(u) == nullptr) return u;
  }
  // 0 stands for "none found". It is root's own number, so the caller must reject it before using
  // it.
  return 0;
}

// The start-up in a child that has no usable home folder: its exit status and
// what it wrote on standard error; -1 when it did not end within the bound.
std::pair<int, std::string> demarrer_sans_maison(const fs::path& travail, const fs::path& sortie, uid_t uid) {
  // The child leaves through _exit on each path, so it does not return into the test runner and
  // report results a second time.
  pid_t enfant = ::fork();
  if (enfant == 0) {
    // Opened while still root: the open descriptor stays writable after the change of user,
    // whatever the rights on the folder.
    int fd = ::open(sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, STDERR_FILENO);
    // The group changes before the user, since setgid would be refused once root is given up.
    // Status 120 marks a failed preparation, distinct from the 1 that the test expects from the
    // start-up.
    if (::chdir(travail.c_str()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::setenv("HOME", "maison-relative", 1);
    ::setenv("XDG_DATA_HOME", "donnees-relatives", 1);
    ::setenv("XDG_CACHE_HOME", "", 1);
    ::setenv("XDG_CONFIG_HOME", "config", 1);
    ::setenv("XDG_RUNTIME_DIR", "run", 1);
    main::Lancement l;
    l.dossier_travail = travail.string();
    l.options.reglages = Reglages::de_construction();
    l.bureau = []() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
      return std::unique_ptr<plateforme::Bureau>(std::make_unique<plateforme::essai::BureauEssai>());
    };
    ::_exit(main::demarrer(std::move(l)));
  }
  int statut = 0;
  // 2000 rounds of 10 ms bound the wait to about 20 s, after which the child is killed and reaped.
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(enfant, &statut, WNOHANG) == enfant) {
      std::ifstream f(sortie);
      std::stringstream texte;
      texte << f.rdbuf();
      // A death by signal is given as 128 plus its number, as shells do: signal 9 gives 137.
      return {WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut), texte.str()};
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(enfant, SIGKILL);
  ::waitpid(enfant, nullptr, 0);
  return {-1, ""};
}

TEST_F(AppliBac, SansDossierPersonnelUtilisableLeDemarrageEchoueSansRienEcrire) {
  // Changing user and group in the child needs root.
  ASSERT_EQ(::getuid(), 0u) << "il faut changer d'utilisateur";
  const uid_t uid = utilisateur_sans_entree();
  ASSERT_NE(uid, 0u);
  const fs::path travail = racine / "travail";
  fs::create_directories(travail);
  // Open to everybody, so that an empty folder at the end means nothing was written there, not
  // that this folder's permissions refused it.
  fs::permissions(travail, fs::perms::all);
  auto [code, erreur] = demarrer_sans_maison(travail, racine / "erreur.txt", uid);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(erreur, "VRIX n'a pas pu démarrer : aucun dossier personnel utilisable\n");
  // The streamed part is evaluated only when the check fails, so the iterator is not dereferenced
  // on an empty folder.
  EXPECT_TRUE(fs::is_empty(travail)) << fs::directory_iterator(travail)->path();
}

}  // namespace
}  // namespace vrix

namespace vrix {
namespace {

// Volatile, so the compiler cannot assume it stays false and must keep a way out of the recursion.
volatile bool arret_debordement = false;

// Fills the stack for certain: the volatile buffer takes at least 4096 bytes per call, and reading
// it after the inner call keeps the recursion from becoming a loop.
[[gnu::noinline]] int deborder(int n) {
  volatile char tampon[4096];
  tampon[0] = static_cast<char>(n);
  if (arret_debordement) return 0;
  return deborder(n + 1) + tampon[0];
}

class PileDeSignaux : public essai::BacASable {};

// A stack overflow on each kind of thread the application starts still writes
// its panic line: the handler runs on the thread's own signal stack.
TEST_F(PileDeSignaux, DebordementSurChaqueFilDeLAppliLaisseSaLigne) {
  enum class Ou { Fil, Tache, Bloquant };
  for (Ou ou : {Ou::Fil, Ou::Tache, Ou::Bloquant}) {
    // Starts each pass with an empty folder, so a line left by the previous kind of thread cannot
    // satisfy the check.
    fs::remove_all(donnees());
    fs::create_directories(donnees());
    pid_t enfant = ::fork();
    ASSERT_GE(enfant, 0);
    if (enfant == 0) {
      int nul = ::open("/dev/null", O_WRONLY);
      ::dup2(nul, STDERR_FILENO);
      // Built after the fork, because threads do not survive into a child: an application made in
      // the parent would have no running thread here.
      static Appli app(Appli::Options{
          .horloge = {}, .reglages = Reglages::de_construction(), .fils = 1, .fils_bloquants = 1});
      journal::installer_panique(app);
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
    // The child must die from the signal itself. An ordinary exit, even with an error status,
    // fails here.
    ASSERT_TRUE(WIFSIGNALED(statut)) << static_cast<int>(ou);
    EXPECT_EQ(WTERMSIG(statut), SIGSEGV) << static_cast<int>(ou);
    // The leading line break requires the panic text to begin a line of its own.
    EXPECT_NE(lire(donnees() / "journal.txt").find("\npanique : signal SIGSEGV"), std::string::npos)
        << static_cast<int>(ou);
  }
}

}  // namespace
}  // namespace vrix
