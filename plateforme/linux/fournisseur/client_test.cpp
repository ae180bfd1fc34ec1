/*
 * Tests the client side of the provider's host through `domaines_du_hote`, against a real Unix
 * socket. `FauxHote` plays the host: it reads one JSON line per connection, records it and writes
 * back one JSON line made by the test's function. The tests then compare both ends, the values
 * given to the callbacks and the requests the host received. The two failure tests run with no
 * listener and a manual clock, so that waiting depends on the test and not on real time.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "plateforme/domaines_hote.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/linux/socket_prive.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A host that answers each request line with what `repondre` makes of it.
class FauxHote {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached its first poll.
  explicit FauxHote(std::function<json(const json&)> repondre) : repondre_(std::move(repondre)) {
    auto a = adresse_socket(socket_fournisseur());
    EXPECT_TRUE(a.has_value());
    fd_ = Descripteur(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), a->brute(), sizeof(a->a)), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    EXPECT_EQ(::pipe2(arret_, O_CLOEXEC), 0);
    fil_ = std::thread([this] { servir(); });
  }
  // The byte wakes a poll that has no timeout. The join comes before the closes because the thread
  // still polls the pipe's read end.
  ~FauxHote() {
    (void)!::write(arret_[1], "x", 1);
    fil_.join();
    ::close(arret_[0]);
    ::close(arret_[1]);
    // With an error code the removal does not throw, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove(socket_fournisseur(), ec);
  }
  std::vector<json> requetes() const {
    std::lock_guard l(verrou_);
    return requetes_;
  }

 private:
  // Serves one connection at a time, with one request and one answer each; `c` closes the
  // connection at the end of the turn.
  void servir() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {arret_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // The stop is looked at before the socket, so a connection still queued at that moment is
      // not served.
      if (p[1].revents != 0) return;
      Descripteur c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string recu;
      char tampon[512];
      ssize_t n;
      // A stream may deliver a line in pieces: reading goes on until a newline, the end of the
      // stream or an error.
      while (recu.find('\n') == std::string::npos && (n = ::read(c.get(), tampon, sizeof tampon)) > 0)
        recu.append(tampon, static_cast<std::size_t>(n));
      const auto requete = json::parse(recu.substr(0, recu.find('\n')));
      {
        // Recorded before the answer is sent, so a client that has its answer is sure to find its
        // request in `requetes`.
        std::lock_guard l(verrou_);
        requetes_.push_back(requete);
      }
      const std::string reponse = repondre_(requete).dump() + "\n";
      (void)!::write(c.get(), reponse.data(), reponse.size());
    }
  }

  std::function<json(const json&)> repondre_;
  Descripteur fd_;
  int arret_[2] = {-1, -1};
  mutable std::mutex verrou_;
  std::vector<json> requetes_;
  // Started in the constructor's body, once the members it uses exist.
  std::thread fil_;
};

class ClientHote : public vrix::essai::BacASable {};

TEST_F(ClientHote, ChaqueDemandeEtSaReponse) {
  FauxHote hote([](const json& r) -> json {
    const auto op = r["op"].get<std::string>();
    if (op == "domaines") return {{"domaines", {{{"identifiant", "org-a"}, {"nom", "Alpha Été"}}}}};
    if (op == "gestionnaire") return {{"present", r["identifiant"] == "org-a"}};
    if (op == "temporaire") return {{"chemin", "/tmp/t/" + r["identifiant"].get<std::string>()}};
    if (r["identifiant"] == "org-x") return {{"erreur", "emplacement inconnu"}};
    // An empty object stands for success: `noter` then receives no refusal.
    return json::object();
  });
  essai::HorlogeManuelle horloge;
  // The program does not exist, but the host already listens, so the calls must succeed without
  // starting anything.
  auto domaines = domaines_du_hote(racine / "absent", horloge);

  std::vector<DomaineFournisseur> liste;
  // The outer optional tells whether the callback ran, the inner one whether it carried a refusal.
  std::optional<std::optional<RefusDomaines>> refus;
  domaines->domaines([&](std::vector<DomaineFournisseur> l, std::optional<RefusDomaines> r) {
    liste = std::move(l);
    refus = r;
  });
  EXPECT_EQ(liste, (std::vector<DomaineFournisseur>{{"org-a", "Alpha Été"}}));
  ASSERT_TRUE(refus.has_value());
  EXPECT_FALSE(refus->has_value());

  std::vector<std::optional<std::string>> reponses;
  auto noter = [&](std::optional<RefusDomaines> r) {
    reponses.push_back(r ? std::optional(r->description) : std::nullopt);
  };
  domaines->ajouter({"org-b", "Beta"}, noter);
  domaines->retirer({"org-x", "X"}, noter);
  EXPECT_EQ(domaines->gestionnaire({"org-b", "Beta"}), nullptr);
  auto g = domaines->gestionnaire({"org-a", "Alpha Été"});
  ASSERT_NE(g, nullptr);
  g->signaler_ensemble_de_travail(noter);
  EXPECT_EQ(g->temporaryDirectory(), std::filesystem::path("/tmp/t/org-a"));
  // In call order: the addition accepted, the removal refused, the signal accepted.
  EXPECT_EQ(reponses, (std::vector<std::optional<std::string>>{std::nullopt, "emplacement inconnu", std::nullopt}));

  // Exactly one request per call, in order. A removal sends the identifier without the name, and
  // the refused `gestionnaire` still costs its request.
  const std::vector<json> attendues = {
      {{"op", "domaines"}},
      {{"op", "ajouter"}, {"identifiant", "org-b"}, {"nom", "Beta"}},
      {{"op", "retirer"}, {"identifiant", "org-x"}},
      {{"op", "gestionnaire"}, {"identifiant", "org-b"}},
      {{"op", "gestionnaire"}, {"identifiant", "org-a"}},
      {{"op", "signaler"}, {"identifiant", "org-a"}},
      {{"op", "temporaire"}, {"identifiant", "org-a"}},
  };
  EXPECT_EQ(hote.requetes(), attendues);
}

// The host program starts but never listens: it is started again each second
// of the bounded wait, then that request and every later one are refused,
// and it is not started any more.
TEST_F(ClientHote, UnHoteQuiNeRepondPasEstRelanceLeTempsDeLAttentePuisPlus) {
  const auto traces = racine / "lancements";
  const auto programme = racine / "hote muet";
  // Each launch appends one line to the trace file, so counting newlines counts launches. The
  // space in the program's name checks that the path reaches the system whole.
  ecrire(programme, "#!/bin/sh\necho lance >> '" + traces.string() + "'\n");
  std::filesystem::permissions(programme, std::filesystem::perms::owner_all);
  essai::HorlogeManuelle horloge;
  auto domaines = domaines_du_hote(programme, horloge);

  // The call blocks until the manual clock has moved far enough, so it runs on another thread
  // while this one advances the clock: 200 ms for each 5 ms of real waiting, hence five steps for
  // one second.
  auto refus = std::async(std::launch::async, [&] {
    std::optional<RefusDomaines> r;
    domaines->ajouter({"org-a", "Alpha"}, [&](std::optional<RefusDomaines> x) { r = x; });
    return r;
  });
  while (refus.wait_for(5ms) != std::future_status::ready) horloge.avancer(200ms);
  const auto r = refus.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->description.starts_with("le service des emplacements n'a pas démarré (")) << r->description;
  auto lancements = [&] {
    const auto t = vrix::essai::BacASable::lire(traces);
    return std::count(t.begin(), t.end(), '\n');
  };
  // The detached programs write when the system runs them.
  std::this_thread::sleep_for(300ms);
  const auto n = lancements();
  // Two launches prove at least one restart; the upper bound proves that restarts are spaced and
  // limited.
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 11);

  std::optional<RefusDomaines> second;
  // Nobody advances the clock from here on: a call that waited again would never return.
  domaines->retirer({"org-a", "Alpha"}, [&](std::optional<RefusDomaines> x) { second = x; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->description, r->description);
  EXPECT_EQ(domaines->gestionnaire({"org-a", "Alpha"}), nullptr);
  // Leaves a stray launch the time to write its line before the recount.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lancements(), n);
}

// With no program to start, the refusal must come at once, since the clock never moves here.
TEST_F(ClientHote, UnHoteAbsentDuPaquet) {
  essai::HorlogeManuelle horloge;
  auto domaines = domaines_du_hote(racine / "Vrix.app/Contents/PlugIns/Vrix Fichiers.appex/Contents/MacOS/Vrix Fichiers",
                                   horloge);
  std::optional<RefusDomaines> refus;
  // Filled beforehand, so that an empty list proves the callback replaced it.
  std::vector<DomaineFournisseur> liste{{"x", "y"}};
  domaines->domaines([&](std::vector<DomaineFournisseur> l, std::optional<RefusDomaines> r) {
    liste = std::move(l);
    refus = r;
  });
  EXPECT_TRUE(liste.empty());
  ASSERT_TRUE(refus.has_value());
  EXPECT_TRUE(refus->description.starts_with("le service des emplacements n'a pas démarré (")) << refus->description;
  EXPECT_NE(refus->description.find("Vrix Fichiers"), std::string::npos) << refus->description;
}

}  // namespace
}  // namespace vrix::plateforme
