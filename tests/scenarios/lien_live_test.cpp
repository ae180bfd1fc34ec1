// The Live link on its real ports: a child process named "Live", the Live
// stand-in on 127.0.0.1:11000, the watch on 11001, the manual clock and the
// main window showing the site.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logiciels/lien_live.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/live_osc.hpp"
#include "tests/occurrences.hpp"
#include "tests/processus_live.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Drives the watch on Live from end to end and judges it by what it leaves behind: lines in the
// application's log and event scripts evaluated in the main window. Two tests run the whole watch
// on its own thread through `lancer_guet`; the other two call `cycle_de_guet` directly and hold
// its `prevenu` flag themselves. Messages, threads and the child process run in real time while
// the application's clock moves when a test advances it, so the steps alternate an advance with a
// wait for its effect. The fixture takes the ports before anything else starts and stops the watch
// before the application goes.
constexpr std::string_view AVERTISSEMENT =
    "ableton : Live ouvert, AbletonOSC ne répond pas (à choisir dans Préférences de Live, Link, Tempo et MIDI)";

// Ports 11000 and 11001 are the machine's: one such test at a time.
class VerrouPorts {
 public:
  VerrouPorts() : fd_(::open("/tmp/vrix-essai-ports-live.verrou", O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    // Blocks until another holder lets go. The lock belongs to the open file, so closing it in the
    // destructor, or the end of the process, frees it.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~VerrouPorts() {
    if (fd_ >= 0) ::close(fd_);
  }
  VerrouPorts(const VerrouPorts&) = delete;
  VerrouPorts& operator=(const VerrouPorts&) = delete;

 private:
  int fd_;
};

class LienLiveScenario : public essai::BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
    // Ownership goes to the application below; this plain pointer is valid only until
    // `app.reset()`, as is `bureau`.
    horloge = h.get();
    // The desktop's main thread: it answers what the watch asks of the window.
    std::promise<std::unique_ptr<plateforme::essai::BureauEssai>> pret;
    // The desktop is made on the thread that runs its loop, then handed over through the promise.
    // `bureau` is written before `set_value`, so it can be read here once `get()` returns.
    pompe = std::thread([this, &pret] {
      auto cree = std::make_unique<plateforme::essai::BureauEssai>();
      bureau = cree.get();
      pret.set_value(std::move(cree));
      (void)bureau->executer([] { return Resultat<void>{}; }, [](plateforme::EvenementApp&) {});
    });
    auto b = pret.get_future().get();
    Appli::Options o;
    o.horloge = std::move(h);
    o.reglages = Reglages::de_construction();
    o.bureau = std::move(b);
    o.nuage = std::make_unique<plateforme::essai::NuageEssai>();
    // The machine's real process list: the watch has to find the child by its name, as it would
    // find Live.
    o.processus = plateforme::liste_processus_systeme();
    app = std::make_unique<Appli>(std::move(o));
    ASSERT_TRUE(bureau->creer_fenetre({.label = "principale", .adresse = "vrix-local://localhost/ouverture.html"}));
    bureau->charger("principale", plateforme::EtapeChargement::Fini, app->reglages().site + "/projets");
    enfant = std::make_unique<essai::ProcessusLive>(racine);
    // Without this wait a first cycle could run before the child bears its name, and see no Live.
    ASSERT_TRUE(live_visible());
  }

  // The child takes its name a moment after its parent goes on.
  bool live_visible() {
    return essai::attendre([&] {
      const auto liste = app->processus().processus();
      return liste && std::ranges::any_of(*liste, [](const auto& p) { return p.nom == "Live"; });
    });
  }

  // The order matters: the watch thread uses `*app`, so it is joined first. The desktop and the
  // clock belong to the application, so both are told to end before it is destroyed.
  void TearDown() override {
    arreter_guet();
    enfant.reset();
    bureau->sortir(0);
    pompe.join();
    horloge->abandonner();
    app.reset();
    BacASable::TearDown();
  }

  void lancer_guet() {
    ableton::OptionsLien o;
    o.dormir = [this](ableton::Duree d) {
      horloge->dormir(d);
      return !fin.load();
    };
    o.continuer = [this] { return !fin.load(); };
    // `o` is copied into the thread, since the local one is gone as soon as this method returns.
    fil = std::thread([this, o] { ableton::guetter_live(*app, o); });
  }
  void arreter_guet() {
    // Tests that call `cycle_de_guet` themselves never start the thread.
    if (!fil.joinable()) return;
    // Set before the clock moves: a watch woken by the advance must already read true, or it could
    // sleep again on a clock that nobody moves and the join would hang.
    fin = true;
    horloge->avancer(3s);
    fil.join();
  }

  std::string journal() const {
    // No log file yet counts as an empty log, so `fois` gives 0 while a test is still waiting.
    return fs::exists(donnees() / "journal.txt") ? lire(donnees() / "journal.txt") : std::string();
  }
  std::size_t fois(std::string_view motif) const { return essai::occurrences(journal(), motif); }
  // The details of the events evaluated in the main window, in order.
  std::vector<Json> evenements() const {
    std::vector<Json> details;
    const std::string debut = "window.dispatchEvent(new CustomEvent(\"vrix:ableton\",{detail:";
    for (const auto& s : bureau->scripts_evalues("principale")) {
      if (!s.starts_with(debut)) continue;
      // Drops the prefix and the three closing characters `}))`, which leaves the JSON of `detail`
      // alone.
      details.push_back(Json::parse(s.substr(debut.size(), s.size() - debut.size() - 3)));
    }
    return details;
  }
  // Clock steps of `pas`, each once the loop has turned in real time.
  void avancer_par(std::chrono::milliseconds pas, int fois_) {
    for (int i = 0; i < fois_; ++i) {
      horloge->avancer(pas);
      std::this_thread::sleep_for(25ms);
    }
  }

  // Declared first, so it is taken before the other members exist and released after they are
  // destroyed.
  VerrouPorts verrou;
  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  plateforme::essai::BureauEssai* bureau = nullptr;
  std::unique_ptr<Appli> app;
  std::unique_ptr<essai::ProcessusLive> enfant;
  std::atomic<bool> fin{false};
  std::thread fil;
  std::thread pompe;
};

TEST_F(LienLiveScenario, EcouteLectureReconnaissanceArretPuisSilence) {
  essai::LiveOsc live(11000);
  live.poser_reperes({{"Intro", 0}, {"Song A", 16}});
  // Beat 30 lies past the cue point at 16, so the current section is "Song A".
  live.regler_position(30);
  lancer_guet();
  ASSERT_TRUE(essai::attendre([&] { return fois("ableton : Live écouté (lecture seule)") == 1; }));
  ASSERT_TRUE(live.attendre([](const auto& r) { return r.size() >= 10; }));
  const auto recus = live.adresses_recues();
  EXPECT_EQ(std::vector<std::string>(recus.begin(), recus.begin() + 10),
            (std::vector<std::string>{"/live/test", "/live/song/start_listen/is_playing", "/live/song/start_listen/tempo",
                                      "/live/song/start_listen/signature_numerator",
                                      "/live/song/start_listen/signature_denominator", "/live/song/start_listen/beat",
                                      "/live/song/get/current_song_time", "/live/song/get/num_tracks",
                                      "/live/song/get/cue_points", "/live/song/get/num_scenes"}));
  EXPECT_TRUE(ableton::lien_live(*app).load());

  // Playing: an event about every 33 ms of the clock.
  live.jouer();
  ASSERT_TRUE(live.attendre([](const auto& r) {
    return std::ranges::count_if(r, [](const auto& m) { return m.adresse == "/live/song/get/current_song_time"; }) >= 2;
  }));
  // Lets an event already on its way land before the count is taken, or it would pass for one of
  // the ten.
  std::this_thread::sleep_for(50ms);
  const std::size_t avant = evenements().size();
  for (int i = 0; i < 10; ++i) {
    const std::size_t n = evenements().size();
    horloge->avancer(33ms);
    // One new event is awaited before the next step, so that two steps cannot merge into one
    // event.
    ASSERT_TRUE(essai::attendre([&] { return evenements().size() > n; }, 2s)) << i;
  }
  const auto joues = evenements();
  EXPECT_EQ(joues.size() - avant, 10u);
  EXPECT_EQ(joues.back()["lecture"], true);
  EXPECT_EQ(joues.back()["source"]["nom"], "Song A");
  EXPECT_EQ(joues.back()["morceau"], nullptr);
  // Ten events but one line: the outcome for a cue point is not logged again at each tick.
  EXPECT_EQ(fois("ableton : repere « Song A » → pas sûr"), 1u);

  // The set arrives: the song is recognised at the next tick.
  ableton::set_en_cours(*app).avec([](ableton::SetEnCours& s) {
    s.lignes = {{"l1", "m-intro", "Intro", {}, {}, {}}, {"l2", "m-a", "Song A", {}, {}, {}}};
  });
  avancer_par(33ms, 3);
  EXPECT_EQ(evenements().back()["morceau"], (Json{{"id", "m-a"}, {"ligne", "l2"}, {"par", "nom"}}));
  EXPECT_EQ(fois("ableton : repere « Song A » → Song A (par nom)"), 1u);

  // Stopped: an "arret" event, then one event a second.
  live.arreter();
  // The clock stands still here: the stop event does not wait for a tick.
  ASSERT_TRUE(essai::attendre([&] { return evenements().back()["type"] == "arret"; }));
  const std::size_t arret = evenements().size();
  avancer_par(100ms, 25);
  // 25 steps of 100 ms make 2.5 s: events at about 1 s and 2 s, the third not yet due.
  EXPECT_EQ(evenements().size() - arret, 2u);
  EXPECT_EQ(evenements().back()["morceau"]["id"], "m-a");

  // Silent: subscribed again after 6 s, the end at the first poll after 12 s.
  live.taire(true);
  // Forgets the first subscription, so that the count at the end can only find a renewed one.
  live.oublier_recus();
  // 7 s falls between the two limits: subscribed again, link still held.
  avancer_par(1s, 7);
  EXPECT_TRUE(ableton::lien_live(*app).load());
  for (int i = 0; i < 12 && fois("ableton : Live s'est tu") == 0; ++i) avancer_par(1s, 1);
  ASSERT_TRUE(essai::attendre([&] { return fois("ableton : Live s'est tu") == 1; }));
  EXPECT_FALSE(ableton::lien_live(*app).load());
  const auto apres = live.adresses_recues();
  EXPECT_GE(std::ranges::count(apres, std::string("/live/song/start_listen/is_playing")), 1);
}

TEST_F(LienLiveScenario, UnEtrangerNeTientPasLeLien) {
  essai::LiveOsc live(11000);
  essai::LiveOsc etranger(0);
  // Past the lead-in of a cue point at 0: one would make a section.
  live.regler_position(30);
  lancer_guet();
  ASSERT_TRUE(essai::attendre([&] { return ableton::lien_live(*app).load(); }));
  live.taire(true);
  // Another sender's cue points never reach an event, nor keep the link.
  for (int i = 0; i < 20 && fois("ableton : Live s'est tu") == 0; ++i) {
    // Sent at every second of the clock: if these counted as signs of life, the silence would
    // never be declared and the loop would run out.
    etranger.envoyer(ableton::APPLI_OSC, "/live/song/get/cue_points", {ableton::Texte{"Intrus"}, ableton::Reel{0}});
    avancer_par(1s, 1);
  }
  ASSERT_TRUE(essai::attendre([&] { return fois("ableton : Live s'est tu") == 1; }));
  for (const auto& e : evenements()) EXPECT_EQ(e["source"], nullptr);
}

TEST_F(LienLiveScenario, UneReponseDUnAutrePortAvantLaVraie) {
  essai::LiveOsc live(11000);
  live.taire(true);
  essai::LiveOsc etranger(0);
  bool prevenu = false;
  // The cycle waits for its answer, so it needs a thread of its own while the test sends the
  // foreign one.
  std::thread fil_cycle([&] { ableton::cycle_de_guet(*app, prevenu, {}); });
  // Once the request has arrived, the watch is awaiting its reply, and the stranger's "ok" comes
  // in that wait.
  ASSERT_TRUE(live.attendre([](const auto& r) { return !r.empty(); }));
  etranger.envoyer(ableton::APPLI_OSC, "/live/test", {ableton::Texte{"ok"}});
  fil_cycle.join();
  // The stranger's "ok" is not taken as Live's: the cycle ends as if nobody had answered.
  EXPECT_TRUE(prevenu);
  EXPECT_EQ(fois("Live écouté"), 0u);
  EXPECT_FALSE(ableton::lien_live(*app).load());
}

TEST_F(LienLiveScenario, SansAbletonOscLAvertissementUneFoisParLive) {
  // Carried from cycle to cycle by the caller: true once the warning is logged, which keeps the
  // second cycle quiet.
  bool prevenu = false;
  ableton::cycle_de_guet(*app, prevenu, {});
  ableton::cycle_de_guet(*app, prevenu, {});
  EXPECT_EQ(fois(AVERTISSEMENT), 1u);
  // The child ends, a cycle without Live, a new one: warned again.
  enfant.reset();
  ableton::cycle_de_guet(*app, prevenu, {});
  // A cycle that finds no Live clears the flag, so the next Live gets its own warning.
  EXPECT_FALSE(prevenu);
  enfant = std::make_unique<essai::ProcessusLive>(racine);
  ASSERT_TRUE(live_visible());
  ableton::cycle_de_guet(*app, prevenu, {});
  EXPECT_EQ(fois(AVERTISSEMENT), 2u);

  // Port 11001 held by another socket: nothing logged, tried again next cycle.
  const int autre = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(11001);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds only if the cycles before have given port 11001 back.
  ASSERT_EQ(::bind(autre, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  // Cleared by hand, so that a quiet log is due to the busy port and not to the warning already
  // given.
  prevenu = false;
  const auto taille = journal().size();
  ableton::cycle_de_guet(*app, prevenu, {});
  EXPECT_EQ(journal().size(), taille);
  // Still false, which lets the cycle after the port is freed log the third warning.
  EXPECT_FALSE(prevenu);
  ::close(autre);
  ableton::cycle_de_guet(*app, prevenu, {});
  EXPECT_EQ(fois(AVERTISSEMENT), 3u);
}

}  // namespace
}  // namespace vrix
