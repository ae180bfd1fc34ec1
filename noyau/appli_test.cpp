/*
 * Drives the application on a clock moved by hand, then checks how it runs tasks, keeps shared
 * states and reads its settings. The clock tests start a wait in a task or a thread, block until
 * the clock counts it, and only then advance the time. Advancing sooner would let a wait begin
 * after the move and end late. The last tests set environment variables in a sandbox and tell what
 * is read once at construction from what is worked out at each call.
 */
#include "noyau/appli.hpp"
#include "reglages_construction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using plateforme::essai::HorlogeManuelle;

// The application takes ownership of the clock through its options; the raw pointer kept beside it
// moves time and is valid while `app` lives.
struct AvecHorlogeManuelle {
  HorlogeManuelle* horloge;
  Appli app;
  // Relies on `horloge` being declared before `app`: members are built in that order, so `h.get()`
  // is read before `h` is moved away.
  explicit AvecHorlogeManuelle(std::unique_ptr<HorlogeManuelle> h = std::make_unique<HorlogeManuelle>())
      : horloge(h.get()), app(Appli::Options{.horloge = std::move(h), .reglages = Reglages::de_construction()}) {}
};

TEST(HorlogeManuelle, SixHeuresSansDormirPourUneTacheEtUnFil) {
  AvecHorlogeManuelle a;
  const auto debut = a.horloge->instant();
  // Atomic because the task and the thread each add to it while the test reads it.
  std::atomic<int> finis{0};
  a.app.lancer("attente", [&]() -> asio::awaitable<void> {
    co_await a.app.horloge().attendre(6h);
    ++finis;
  });
  std::thread fil([&] {
    a.app.horloge().dormir(6h);
    ++finis;
  });
  // Both waits must be counted before time moves: one that started after the advance would set its
  // deadline 6h from the new instant.
  ASSERT_TRUE(a.horloge->attendre_en_attente(2, 5s));
  // One minute short: both still wait on the clock, whatever real time passes.
  a.horloge->avancer(5h + 59min);
  EXPECT_EQ(a.horloge->en_attente(), 2u);
  EXPECT_EQ(finis, 0);
  a.horloge->avancer(1min);
  // Bounded, never reached unless the waits ignore the clock.
  EXPECT_TRUE(a.horloge->attendre_en_attente(0, 5s));
  fil.join();
  // The clock's count can reach zero before the task has resumed on its runtime, so the result is
  // polled: 500 turns of 10ms, 5s at most.
  for (int i = 0; i < 500 && finis < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finis, 2);
  // 5h59 and then 1min were added by hand and real time adds nothing, so the difference is exact.
  EXPECT_EQ(a.horloge->instant() - debut, 6h);
}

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
  // Advancing by exactly the delay is enough: a wait whose deadline equals the current instant is
  // over.
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(a.horloge->en_attente(), 0u);
}

TEST(HorlogeManuelle, LaDateReculeSansToucherAuTempsMonotone) {
  plateforme::essai::HorlogeManuelle h;
  const auto date = h.maintenant();
  const auto instant = h.instant();
  h.reculer_date(1h);
  EXPECT_EQ(h.maintenant(), date - 1h);
  EXPECT_EQ(h.instant(), instant);
  std::thread fil([&] { h.dormir(10s); });
  ASSERT_TRUE(h.attendre_en_attente(1, 5s));
  // The sleeper's deadline is on the monotonic time: moving the date under it neither wakes it nor
  // lengthens its wait.
  h.reculer_date(1h);
  EXPECT_EQ(h.en_attente(), 1u);
  h.avancer(10s);
  fil.join();
  // The date went back 1h twice and then followed the 10s advance, which moves both times.
  EXPECT_EQ(h.maintenant(), date - 2h + 10s);
}

// A sleep up to a deadline read before the clock moved ends at that deadline,
// not a full delay later; a deadline already past does not sleep.
TEST(HorlogeManuelle, DormirJusquAUneEcheanceFixe) {
  plateforme::essai::HorlogeManuelle h;
  const auto echeance = h.instant() + 8s;
  h.avancer(3s);
  // 8s were planned and 3s have passed, so the advance of 5s below reaches the deadline; a sleep
  // of 8s from here would still be waiting.
  std::thread fil([&] { h.dormir_jusqua(echeance); });
  ASSERT_TRUE(h.attendre_en_attente(1, 5s));
  h.avancer(5s);
  fil.join();
  EXPECT_EQ(h.en_attente(), 0u);
  const auto sommeils = h.sommeils();
  h.dormir_jusqua(echeance);
  // The deadline equals the current instant, so the counter of sleeps must stay as it was.
  EXPECT_EQ(h.sommeils(), sommeils);
}

TEST(HorlogeManuelle, AttenteAbandonneeQuandLAppliSArrete) {
  AvecHorlogeManuelle a;
  a.app.lancer("jamais", [&]() -> asio::awaitable<void> { co_await a.app.horloge().attendre(24h); });
  ASSERT_TRUE(a.horloge->attendre_en_attente(1, 5s));
  // Destroying the application with a pending wait must not crash.
}

// A task suspended when the application goes holds guards that give back
// what they took in shared states: they run while those states still exist.
TEST(Appli, TacheSuspendueRendSesGardesAvantLesEtats) {
  // Static because the local classes below use them in their destructors, and a local class cannot
  // name the automatic variables of its function.
  static std::atomic<bool> etat_vivant{false};
  static std::atomic<int> rendus_vivant{0};
  static std::atomic<int> rendus{0};
  struct Compteur {
    bool proprietaire = false;
    Compteur() = default;
    // Hands the flag over, so destroying a moved-from object changes nothing: only the instance
    // the application keeps clears `etat_vivant`.
    Compteur(Compteur&& a) noexcept : proprietaire(std::exchange(a.proprietaire, false)) {}
    ~Compteur() {
      if (proprietaire) etat_vivant = false;
    }
  };
  struct Garde {
    Appli* app;
    ~Garde() {
      ++rendus;
      // Counts a guard as well timed only if the state is not destroyed and the application can
      // still find it.
      if (etat_vivant && app->essayer_etat<Compteur>() != nullptr) ++rendus_vivant;
    }
  };
  {
    Appli::Options o;
    o.reglages = Reglages::de_construction();
    Appli app(std::move(o));
    Compteur c;
    c.proprietaire = true;
    app.gerer(std::move(c));
    etat_vivant = true;
    std::promise<void> suspendues;
    std::atomic<int> pretes{0};
    auto annoncer = [&] {
      // The increment gives 2 to one task only, so the promise is set once; a second `set_value`
      // would throw.
      if (++pretes == 2) suspendues.set_value();
    };
    app.lancer("minuteur", [&]() -> asio::awaitable<void> {
      Garde g{&app};
      // Announced after the guard is built: once both tasks have done so, two guards are alive and
      // the block may end.
      annoncer();
      co_await app.horloge().attendre(24h);
    });
    app.lancer("au pool", [&]() -> asio::awaitable<void> {
      Garde g{&app};
      annoncer();
      // Handed to a runtime that stops before it runs.
      co_await app.bloquant([] { std::this_thread::sleep_for(200ms); });
      co_await app.horloge().attendre(24h);
    });
    ASSERT_EQ(suspendues.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(rendus.load(), 2);
  // Both guards ran, and both while the state could still be reached.
  EXPECT_EQ(rendus_vivant.load(), 2);
}

TEST(Appli, BloquantRendSaValeurEtSonException) {
  Appli app;
  std::promise<std::pair<int, std::string>> resultat;
  app.lancer("bloquant", [&]() -> asio::awaitable<void> {
    int v = co_await app.bloquant([] { return 42; });
    std::string e;
    try {
      // The exception is thrown inside the blocking function and must come out of the `co_await`,
      // in the task.
      co_await app.bloquant([]() -> int { throw std::runtime_error("non"); });
    } catch (const std::exception& x) {
      e = x.what();
    }
    // A function that returns nothing must be accepted too, and the task must go on after it.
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
  EXPECT_EQ(app.essayer_etat<Compteur>(), nullptr);
  EXPECT_THROW(app.etat<Compteur>(), std::logic_error);
  auto& premier = app.gerer(Compteur{3});
  app.etat<Compteur>().avec([](Compteur& c) { c.n += 1; });
  // 3 at registration plus the 1 added through `avec`: both calls reached the same stored object.
  EXPECT_EQ(app.etat<Compteur>().copie().n, 4);
  // A second registration would leave `premier` dangling: refused, the first one stays.
  EXPECT_THROW(app.gerer(Compteur{9}), std::logic_error);
  EXPECT_EQ(&app.etat<Compteur>(), &premier);
  EXPECT_EQ(premier.copie().n, 4);

  struct Autre {};
  app.etat_ou_nouveau<Autre>();
  // A state made on demand counts as registered, so a later `gerer` of that type is refused as
  // well.
  EXPECT_THROW(app.gerer(Autre{}), std::logic_error);
}

TEST(Reglages, Hotes) {
  // Four entries: "mauvais" has no '=' and the next is empty, so two remain, in their order.
  auto h = Reglages::lire_hotes("a.b:443=127.0.0.1:1000,mauvais,,c:443=127.0.0.1:2");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].demande, "a.b:443");
  EXPECT_EQ(h[0].vers, "127.0.0.1:1000");
  EXPECT_EQ(h[1].demande, "c:443");
  EXPECT_FALSE(h[0].websocket);

  // The first two share a host and differ by the WebSocket flag; the third has no host left once
  // its prefix is removed.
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

// Needs a build that defines VRIX_TEST_SETTINGS: `Reglages::lire` reads no variable otherwise.
TEST_F(AppliBac, ReglagesDEssaiLusUneFoisAuDemarrage) {
  definir("VRIX_TEST_SITE", "https://site.essai:8443");
  definir("VRIX_TEST_DOMAINE", "supabase.essai");
  definir("VRIX_TEST_REFERENCE", "ref");
  definir("VRIX_TEST_AC", (racine / "ac.pem").string());
  definir("VRIX_TEST_HOTES", "ref.supabase.essai:443=127.0.0.1:9");
  definir("VRIX_TEST_CLE_MAJ", "cle-d-essai");
  definir("VRIX_TEST_ORG_STUDIO", "00000000-0000-4000-8000-00000000a110");
  Appli app;
  // Set after construction, so it must not show in the settings already read.
  definir("VRIX_TEST_SITE", "https://plus-tard.essai");
  EXPECT_EQ(app.reglages().site, "https://site.essai:8443");
  EXPECT_EQ(app.reglages().domaine_supabase, "supabase.essai");
  EXPECT_EQ(app.reglages().reference, "ref");
  EXPECT_EQ(app.reglages().ac_essai, racine / "ac.pem");
  ASSERT_EQ(app.reglages().hotes.size(), 1u);
  EXPECT_EQ(app.reglages().hotes[0].vers, "127.0.0.1:9");
  EXPECT_EQ(app.reglages().cle_maj, "cle-d-essai");
  // The build settings ignore the environment, even while the variable is set.
  EXPECT_EQ(Reglages::de_construction().cle_maj, construction::cle_publique_maj);
  EXPECT_EQ(app.reglages().organisation_studio, "00000000-0000-4000-8000-00000000a110");
  // The build's own value is a UUID in its 36-character form.
  const std::string_view studio = construction::organisation_studio;
  ASSERT_EQ(studio.size(), 36u);
  // Groups of 8, 4, 4, 4 and 12 characters put the hyphens at 8, 13, 18 and 23.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(studio[i], '-');
}

TEST_F(AppliBac, DossierDeDonneesSelonLaMaisonDuBureau) {
  Appli app;
  EXPECT_EQ(app.dossier_donnees(), maison / ".local/share/app.vrix.radivo");
  // A relative data folder is ignored, and the change is seen by the same application: this path
  // is worked out at each call.
  definir("XDG_DATA_HOME", "relatif/ignore");
  EXPECT_EQ(app.dossier_donnees(), maison / ".local/share/app.vrix.radivo");
  // An empty or relative HOME falls back to the password database, never to the working folder.
  for (const char* home : {"", "relatif", "./maison"}) {
    definir("HOME", home);
    // Leaves HOME alone to decide; the previous turn ended with this variable set.
    definir("XDG_DATA_HOME", std::nullopt);
    auto donnees = app.dossier_donnees();
    ASSERT_TRUE(donnees) << home;
    EXPECT_TRUE(donnees->is_absolute()) << home;
    EXPECT_EQ(donnees->filename(), "app.vrix.radivo");
    // An absolute data folder wins, however unusable HOME is.
    definir("XDG_DATA_HOME", (racine / "xdg").string());
    EXPECT_EQ(app.dossier_donnees(), racine / "xdg/app.vrix.radivo") << home;
  }
}

}  // namespace
}  // namespace vrix
