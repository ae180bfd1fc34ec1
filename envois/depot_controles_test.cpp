/*
 * Tests the upload checks against real files, a clock the tests move by hand and, for most waiting
 * cases, a shell script in place of lsof. The waiting tests date the file relative to that clock,
 * start the coroutine and advance the time once it is pending. The lock tests run holders on a
 * single io thread and record the order in which they are served. The rest are tables of cases for
 * dates, duplicates, site answers and messages.
 */
#include "envois/depot_controles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::depot {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class FinDEcriture : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    // A stand-in lsof: notes its arguments, one per line, and prints what the test gives it.
    factice = racine / "bin" / "lsof";
    fs::create_directories(factice.parent_path());
    // Each call appends its arguments and then a "." line to "appels". The content of "sortie" is
    // printed afterwards; if that file is absent, the script prints nothing.
    ecrire(factice, fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '{}'\necho . >> '{}'\n"
                                "cat '{}' 2>/dev/null\n",
                                (racine / "appels").string(), (racine / "appels").string(),
                                (racine / "sortie").string()));
    // Without the execute bit `lancer_lsof` would pass over the script and the file would go
    // unasked.
    fs::permissions(factice, fs::perms::owner_all);
    fichier = racine / "prise.wav";
    ecrire(fichier, "RIFF");
  }

  // The file's time, `age` before the clock's now (negative: in the future).
  void dater(std::chrono::nanoseconds age) {
    // Taken from the test clock, the one `age_de` reads, so the age is exact to the nanosecond and
    // does not depend on how long the test runs.
    const auto t = horloge->maintenant() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits the count into seconds and remainder: 1,500,000,000 ns gives 1 s and 500,000,000 ns.
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const timespec deux[2] = {ts, ts};
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, fichier.c_str(), deux, 0), 0);
  }
  void sortie_lsof(const std::string& texte) { ecrire(racine / "sortie", texte); }
  // The calls of the stand-in, each as its argument list.
  std::vector<std::vector<std::string>> appels() {
    // Starts with one open list, and each "." opens another. After one call there are two, the
    // second empty, and the `pop_back` removes it; with no call at all the result is empty.
    std::vector<std::vector<std::string>> r(1);
    std::istringstream in(lire(racine / "appels"));
    for (std::string ligne; std::getline(in, ligne);) {
      if (ligne == ".") {
        r.emplace_back();
      } else {
        r.back().push_back(ligne);
      }
    }
    r.pop_back();
    return r;
  }
  // The future passes on the coroutine's result or its exception. Reading it blocks, so a test
  // must first advance the clock if the coroutine is waiting.
  std::future<bool> lancer(std::vector<fs::path> places) {
    return asio::co_spawn(app->executeur(), attendre_fin_ecriture(*app, fichier, std::move(places)),
                          asio::use_future);
  }
  // Still waiting: its next look is 0.5 s away on the clock.
  static bool en_cours(std::future<bool>& f) { return f.wait_for(0s) != std::future_status::ready; }

  fs::path factice;
  fs::path fichier;
};

// Covers both sides of each limit: 5 s less 1 ns waits without lsof, 5 s asks it, 120 s still asks
// it, and 1 ns more lets the file go even though the script would report a writer.
TEST_F(FinDEcriture, SelonLAgeDuFichierEtCeQueLsofDit) {
  // `attend` says whether the first look ends in a wait, `lsof_demande` whether lsof was called
  // during it.
  struct Cas {
    std::chrono::nanoseconds age;
    std::string lsof;
    bool attend;
    bool lsof_demande;
  };
  const std::vector<Cas> cas = {
      {3s, "", true, false},
      {5s - 1ns, "p1\naw\n", true, false},
      {5s, "p1\nar\n", false, true},
      {60s, "p12\naw\n", true, true},
      {60s, "p12\nar\np13\nau", true, true},
      {60s, "p12\nar\naw \nxaw\n", false, true},
      {120s, "p1\naw\n", true, true},
      {120s + 1ns, "p1\naw\n", false, false},
      {600s, "p1\naw\n", false, false},
      // A time in the future counts as 5 s old.
      {-3600s, "", false, true},
      {-3600s, "aw\n", true, true},
  };
  for (const auto& k : cas) {
    const std::string quoi = fmt::format("{} ns, lsof « {} »", k.age.count(), k.lsof);
    // The log of the previous case must go, or its calls would be counted in this one.
    fs::remove(racine / "appels");
    sortie_lsof(k.lsof);
    dater(k.age);
    // What a caller may settle without the wait: the file goes at once and lsof is not asked.
    EXPECT_EQ(ecrit_depuis_longtemps(*app, *date_modification(fichier)), !k.attend && !k.lsof_demande) << quoi;
    auto f = lancer({factice});
    if (k.attend) {
      // The file may only be dated anew once the coroutine is in its wait; before that, the first
      // look could see the new date.
      ASSERT_TRUE(horloge->attendre_en_attente(1, 10s)) << quoi;
      EXPECT_TRUE(en_cours(f)) << quoi;
      // Written long ago now: the next look lets it go, without lsof.
      const auto avant = appels().size();
      dater(10min);
      // Exactly one pause of the loop. The file is then ten minutes old, past the 120 s up to
      // which lsof is asked, so the call count must not move.
      horloge->avancer(500ms);
      EXPECT_TRUE(f.get()) << quoi;
      EXPECT_EQ(appels().size(), avant) << quoi;
    } else {
      // The clock was not advanced, so this only returns if the first look let the file go.
      EXPECT_TRUE(f.get()) << quoi;
    }
    const auto a = appels();
    EXPECT_EQ(a.empty(), !k.lsof_demande) << quoi;
    for (const auto& arguments : a) EXPECT_EQ(arguments, (std::vector<std::string>{"-Fa", "--", fichier.string()}));
  }
}

// The path is an argument, never shell text.
TEST_F(FinDEcriture, CheminDonneALsofTelQuel) {
  // In a shell, this name would end the quoted text and run touch. The file must reach the script
  // as one unchanged argument.
  fichier = racine / "-x $(touch pris) ;'.wav";
  ecrire(fichier, "x");
  dater(60s);
  EXPECT_TRUE(lancer({factice}).get());
  EXPECT_EQ(appels(), (std::vector<std::vector<std::string>>{{"-Fa", "--", fichier.string()}}));
  // The command would create "pris" in the working directory; the test's own folder is checked as
  // well.
  EXPECT_FALSE(fs::exists(racine / "pris"));
  EXPECT_FALSE(fs::exists("pris"));
}

TEST_F(FinDEcriture, SansLsofLeFichierPart) {
  dater(60s);
  // Neither place can be run: the first does not exist, the second is a plain sound file without
  // the execute bit. lsof is then unavailable, and the upload goes.
  EXPECT_TRUE(lancer({racine / "nulle-part" / "lsof", racine / "prise.wav"}).get());
  EXPECT_TRUE(lancer({}).get());
  // The first place that holds a program is the one asked.
  sortie_lsof("aw\n");
  // The missing place is skipped and the script after it is asked. Its "aw" makes the coroutine
  // wait, which shows that its answer was used.
  auto f = lancer({racine / "nulle-part" / "lsof", factice});
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  EXPECT_EQ(appels().size(), 1u);
  horloge->abandonner();
}

// The modification time cannot be read on the first look, so the answer is false before the age or
// lsof comes into play.
TEST_F(FinDEcriture, FichierIllisibleRefuseAussitot) {
  fichier = racine / "absent.wav";
  EXPECT_FALSE(lancer({factice}).get());
  EXPECT_TRUE(appels().empty());
}

// Written again and again: false once 1,800 s have passed, 1,800 s included.
TEST_F(FinDEcriture, ToujoursEnEcritureAbandonneApresTrenteMinutes) {
  dater(1s);
  auto f = lancer({factice});
  // Each time it looks again, the file was written a second before.
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(horloge->attendre_en_attente(1, 10s)) << i;
    // Dated 99 s ahead, the file is 1 s old after the clock moves by 100 s. That stays under 5 s,
    // so lsof is not needed.
    dater(-99s);
    horloge->avancer(100s);
  }
  // Eighteen steps of 100 s make exactly 1,800 s. The limit is only passed beyond that, so the
  // coroutine waits once more.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  EXPECT_TRUE(en_cours(f));
  dater(1s);
  // Now 1,800.5 s have passed and the file is 1.5 s old: still too young, and over the limit.
  horloge->avancer(500ms);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(appels().empty());
}

// The real lsof, and a child holding the file open.
TEST_F(FinDEcriture, AttendQuUnAutreProgrammeAitFermeLeFichier) {
  struct Cas {
    int mode;
    bool attend;
  };
  // lsof reports these modes as "w", "u" and "r"; only the first two mean that the file may still
  // change.
  for (const Cas k : {Cas{O_WRONLY, true}, Cas{O_RDWR, true}, Cas{O_RDONLY, false}}) {
    // Closed on exec: lsof must not keep the child waiting.
    int pret[2], fin[2];
    // `pret` tells the test that the child has opened the file, `fin` keeps the child alive until
    // the test closes its end.
    ASSERT_EQ(::pipe2(pret, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fin, O_CLOEXEC), 0);
    const pid_t enfant = ::fork();
    ASSERT_GE(enfant, 0);
    if (enfant == 0) {
      ::close(pret[0]);
      ::close(fin[1]);
      const int fd = ::open(fichier.c_str(), k.mode);
      // An "x" reports a failed open, so the test stops at the assertion below instead of blaming
      // the wait.
      char c = fd >= 0 ? 'o' : 'x';
      (void)!::write(pret[1], &c, 1);
      (void)!::read(fin[0], &c, 1);
      ::close(fd);
      ::_exit(0);
    }
    ::close(pret[1]);
    ::close(fin[0]);
    char c = 0;
    // Blocks until the child has tried to open the file, so lsof cannot look too early.
    ASSERT_EQ(::read(pret[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    // Between 5 s and 120 s, the range in which lsof is asked.
    dater(60s);
    auto f = lancer(PLACES_LSOF);
    if (k.attend) {
      ASSERT_TRUE(horloge->attendre_en_attente(1, 20s)) << k.mode;
      EXPECT_TRUE(en_cours(f));
    }
    ::close(fin[1]);
    // With the last write end closed, the child's read returns 0 and it exits. Waiting for its end
    // makes sure the file is closed before the clock allows another look.
    int statut = 0;
    ::waitpid(enfant, &statut, 0);
    ::close(pret[0]);
    if (k.attend) horloge->avancer(500ms);
    EXPECT_TRUE(f.get()) << k.mode;
  }
}

// Spaces, capitals, a carriage return or a longer line must not match; a last line without a line
// break must. In "a\nw\n" the two letters are on separate lines and do not count.
TEST(OuvertEnEcriture, LignesExactes) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {"", false},         {"aw", true},      {"p1\naw\n", true}, {"p1\nau", true},   {"p1\nar\n", false},
      {"aw \n", false},    {" aw\n", false},  {"aW\n", false},    {"awx\n", false},   {"p1\naw\r\n", false},
      {"ar\nau\n", true},  {"\n\naw", true},  {"a\nw\n", false},  {"f3\naw", true},
  };
  for (const auto& [sortie, attendu] : cas) EXPECT_EQ(ouvert_en_ecriture(sortie), attendu) << sortie;
}

// ---- locks --------------------------------------------------------------------

// Holders started one after the other on one thread: each has asked for its
// turn before the next one starts.
class Tours : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    fil = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Dropping the guard lets `run` return once no work is left. The thread is joined before the
    // application goes, since the holders use it. A test must therefore finish each holder, or the
    // join would not end.
    garde.reset();
    fil.join();
    AppliEssai::TearDown();
  }

  // A holder that notes its turn and what the previous holder left, then
  // keeps the turn until told to let go.
  struct Detenteur {
    // `lacher` lets the coroutine go, `fini` becomes ready at its end. `finir` waits for that end,
    // so the turn has been given back when it returns; it may be called once, as a promise takes
    // one value.
    std::promise<void> lacher;
    std::future<void> fini;
    void finir() {
      lacher.set_value();
      fini.get();
    }
  };
  // `prendre` is called inside the coroutine, so one helper serves both the path table and the key
  // table.
  template <class F>
  std::shared_ptr<Detenteur> tenir(const std::string& nom, F prendre) {
    auto d = std::make_shared<Detenteur>();
    // Shared with the coroutine's lambda, so the future stays valid for as long as the holder may
    // wait on it.
    auto lache = std::make_shared<std::shared_future<void>>(d->lacher.get_future().share());
    d->fini = asio::co_spawn(
        io,
        [this, nom, prendre, lache]() -> asio::awaitable<void> {
          Tour t = co_await prendre();
          {
            // The test's thread reads both lists while the io thread adds to them. The lock ends
            // with this block, before the long wait, or `servis` would hang.
            std::lock_guard l(verrou);
            ordre.push_back(nom);
            vus.push_back(t.dernier_envoi().fileId.value_or("-"));
          }
          // Written after the read above, so the next holder of the same path finds this name. The
          // turn itself protects the memo.
          t.dernier_envoi().fileId = nom;
          // Kept across a wait, as an upload keeps it across its requests.
          // A plain pointer: g++ 12 destroys a lambda awaited here twice.
          co_await app->bloquant([attente = lache.get()] { attente->wait(); });
        },
        asio::use_future);
    return d;
  }
  std::size_t servis() {
    std::lock_guard l(verrou);
    return ordre.size();
  }
  bool servis_n(std::size_t n) {
    return essai::attendre([&] { return servis() == n; });
  }

  // Must stay declared before `garde`, whose initialiser uses it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> garde = asio::make_work_guard(io);
  std::thread fil;
  std::mutex verrou;
  std::vector<std::string> ordre;
  std::vector<std::string> vus;
};

TEST_F(Tours, UnCheminServiDansLOrdreEtSonMemoPasse) {
  const fs::path chemin = racine / "tour.wav";
  auto prendre = [chemin] { return attendre_son_tour(chemin); };
  // Has to be asked before the first holder starts, as entries stay for the life of the process.
  EXPECT_TRUE(sans_tour_pris(chemin));
  auto a = tenir("a", prendre);
  auto b = tenir("b", prendre);
  auto c = tenir("c", prendre);
  // Another path runs meanwhile.
  auto autre = tenir("autre", [this] { return attendre_son_tour(racine / "autre.wav"); });
  // "a" and "autre" hold different locks and are both served; "b" and "c" are queued behind "a".
  ASSERT_TRUE(servis_n(2));
  a->finir();
  ASSERT_TRUE(servis_n(3));
  b->finir();
  ASSERT_TRUE(servis_n(4));
  c->finir();
  autre->finir();
  EXPECT_EQ(ordre, (std::vector<std::string>{"a", "autre", "b", "c"}));
  // Each holder of the path saw what the one before it wrote.
  EXPECT_EQ(vus, (std::vector<std::string>{"-", "-", "a", "b"}));
  // The memo stays with the path once nobody holds it.
  auto d = tenir("d", prendre);
  ASSERT_TRUE(servis_n(5));
  d->finir();
  // Read without the lock: the holder has finished, and no other is running.
  EXPECT_EQ(vus.back(), "c");
  EXPECT_FALSE(sans_tour_pris(chemin));
  EXPECT_TRUE(sans_tour_pris(racine / "jamais.wav"));
}

// Uses 64 characters, the length of a SHA-256 in hexadecimal, as the keys are content digests.
TEST_F(Tours, UneCleServieDansLOrdre) {
  const std::string cle(64, 'a');
  auto prendre = [cle] { return attendre_son_tour_cle(cle); };
  auto a = tenir("a", prendre);
  auto b = tenir("b", prendre);
  auto autre = tenir("autre", [] { return attendre_son_tour_cle(std::string(64, 'b')); });
  // The path of the same text is another lock.
  auto chemin = tenir("chemin", [cle] { return attendre_son_tour(cle); });
  // "a", "autre" and "chemin" are served at once. Only "b" shares a lock with "a", which is why it
  // comes last in the expected order.
  ASSERT_TRUE(servis_n(3));
  a->finir();
  ASSERT_TRUE(servis_n(4));
  b->finir();
  autre->finir();
  chemin->finir();
  EXPECT_EQ(ordre, (std::vector<std::string>{"a", "autre", "chemin", "b"}));
}

// ---- dates, other places, answers -------------------------------------------

class FichiersDuDepot : public essai::AppliEssai {};

TEST_F(FichiersDuDepot, DatesDeModification) {
  const auto f = racine / "a.wav";
  ecrire(f, "x");
  // Access and modification time get the same value; only the second is read back.
  const timespec t[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  EXPECT_EQ(date_modification(f), (Date{1'700'000'000, 123'456'789}));
  EXPECT_EQ(modifie_le(f), 1'700'000'000u);
  // Through a link, the target's time.
  fs::create_symlink(f, racine / "lien.wav");
  EXPECT_EQ(modifie_le(racine / "lien.wav"), 1'700'000'000u);
  EXPECT_EQ(date_modification(racine / "absent"), std::nullopt);
  EXPECT_EQ(modifie_le(racine / "absent"), std::nullopt);
  // A little under ten seconds before 1970. `date_modification` keeps the negative seconds, while
  // `modifie_le`, which is unsigned, gives none.
  const timespec avant[2] = {{-10, 500}, {-10, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), avant, 0), 0);
  EXPECT_EQ(date_modification(f), (Date{-10, 500}));
  EXPECT_EQ(modifie_le(f), std::nullopt);
}

TEST_F(FichiersDuDepot, AilleursAussi) {
  const auto projet = racine / "projet";
  const auto f = projet / "Prises" / "voix.wav";
  // Five bytes; the cases below vary the name or the size against this file.
  ecrire(f, "12345");
  EXPECT_FALSE(ailleurs_aussi(f, projet));
  ecrire(projet / "Autre" / "Voix.wav", "12345");  // another name, byte for byte
  ecrire(projet / "Bis" / "voix.wav", "1234");     // another size
  EXPECT_FALSE(ailleurs_aussi(f, projet));
  // Links are not followed, to a folder or to a file.
  ecrire(racine / "dehors" / "voix.wav", "abcde");
  // The target also has five bytes and the name "voix.wav", so following this link or the one in
  // "Ter" would give a match.
  fs::create_directory_symlink(racine / "dehors", projet / "lien");
  fs::create_symlink(racine / "dehors" / "voix.wav", projet / "Bis" / "lien-fichier");
  fs::create_directories(projet / "Ter");
  fs::create_symlink(racine / "dehors" / "voix.wav", projet / "Ter" / "voix.wav");
  EXPECT_FALSE(ailleurs_aussi(f, projet));
  // Same name and size but other bytes, three folders down: enough for a match, as the contents
  // are not read.
  ecrire(projet / "Profond" / "a" / "b" / "voix.wav", "54321");
  EXPECT_TRUE(ailleurs_aussi(f, projet));
  // Without a size to compare, or a folder to search, the answer is false rather than an error.
  EXPECT_FALSE(ailleurs_aussi(racine / "absent.wav", projet));
  EXPECT_FALSE(ailleurs_aussi(f, racine / "absent"));
}

TEST(ReponseConforme, ComparaisonsDeLAnswer) {
  const Fichier f{.chemin = "/a.wav", .nom = "a.wav", .octets = 10, .sha256 = std::string(64, 'c'), .nature = "piste"};
  // Ten bytes, modified at second 1,000. The cases below change one of the two to stand for a file
  // that moved during the upload.
  const Releve avant{10, 1000};
  const json bonne = {{"sha256", f.sha256}, {"octets", 10}, {"fileId", "x"}};
  struct Cas {
    json reponse;
    std::optional<Releve> apres;
    bool attendu;
  };
  // The digest is required and must be text. The size is checked only when it is a usable number:
  // "10" and -1 pass, 11 does not.
  const std::vector<Cas> cas = {
      {bonne, avant, true},
      {{{"sha256", f.sha256}}, avant, true},                      // no `octets`
      {{{"sha256", f.sha256}, {"octets", "10"}}, avant, true},    // another type passes
      {{{"sha256", f.sha256}, {"octets", -1}}, avant, true},
      {{{"sha256", f.sha256}, {"octets", 11}}, avant, false},     // another size
      {{{"sha256", std::string(64, 'd')}, {"octets", 10}}, avant, false},
      {{{"octets", 10}}, avant, false},
      {{{"sha256", 5}}, avant, false},
      {json::array(), avant, false},
      {bonne, Releve{10, 1001}, false},                           // changed after the upload
      {bonne, Releve{11, 1000}, false},
      {bonne, std::nullopt, false},
  };
  for (const auto& k : cas) EXPECT_EQ(reponse_conforme(k.reponse, f, k.apres, avant), k.attendu) << k.reponse.dump();
}

// ---- messages -----------------------------------------------------------------

TEST(MessagesDuDepot, Classes) {
  // Built by the code that words the refusals, so a change of wording there that no longer fits
  // the prefix fails here.
  const std::string m503_10 = lire_refus(503, json{{"retryAfter", 10}});
  const std::string m503_120 = lire_refus(503, json{{"retryAfter", 120}}) + " [POST /init, réponse : {}]";
  struct Cas {
    std::string message;
    bool introuvable;
    std::optional<std::uint64_t> delai;
    bool refus_5xx;
    bool refus_projet;
  };
  // 99999999999999999999 exceeds 64 bits, so there is no delay, yet the message remains a 5xx
  // refusal. "projet à part" needs the 409 beside it, and "Fichier introuvable" needs the 404.
  const std::vector<Cas> cas = {
      {R"(Refusé par le site (404). "Fichier introuvable" [POST /init, réponse : {}])", true, {}, false, false},
      {R"(Refusé par le site (404). "Envoi inconnu" [PUT /morceau, réponse : {}])", false, {}, false, false},
      {"Fichier introuvable", false, {}, false, false},
      {m503_10, false, 10, true, false},
      {m503_120, false, 120, true, false},
      {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans +7 s.", false, 7, true, false},
      {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans x s.", false, {}, true, false},
      {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans  10 s.", false, {}, true, false},
      {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans 99999999999999999999 s.", false, {}, true,
       false},
      {R"(Refusé par le site (502). "page HTML : Bad gateway")", false, {}, true, false},
      {"La connexion s'est interrompue : Connection reset by peer", false, {}, true, false},
      {"Ce projet ne t'est pas ouvert.", false, {}, false, true},
      {std::string(PROJET_INVALIDE), false, {}, false, true},
      {R"(Refusé par le site (409). "projet à part" [POST /init, réponse : {}])", false, {}, false, true},
      {R"(Refusé par le site (409). "conflit" [POST /init, réponse : {}])", false, {}, false, false},
      {"projet à part", false, {}, false, false},
      {"Refusé par le site (400). projet à part", false, {}, false, false},
  };
  // Each message goes through all four tests, so a case also shows which classes it must stay out
  // of.
  for (const auto& k : cas) {
    EXPECT_EQ(est_introuvable(k.message), k.introuvable) << k.message;
    EXPECT_EQ(delai_503(k.message), k.delai) << k.message;
    EXPECT_EQ(est_refus_5xx(k.message), k.refus_5xx) << k.message;
    EXPECT_EQ(est_refus_projet(k.message), k.refus_projet) << k.message;
  }
}

}  // namespace
}  // namespace vrix::depot
