// The main window on the real desktop layer, with the service double as the
// site: the opening page retries until the site answers, then moves on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/demarrer.hpp"
#include "app/fenetre_principale.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on (yet).
int port_libre() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  // Stays -1 if bind or getsockname fails, which the caller's check for a port above 0 turns into
  // a test failure.
  int port = -1;
  // The zeroed sin_port asks the kernel to pick a free port; getsockname then reads back which one
  // it chose, in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  // The socket is already closed here, so the number is free for the service to bind later, but
  // nothing reserves it meanwhile.
  return port;
}

class PrincipaleGtk : public BacASable {};

TEST_F(PrincipaleGtk, OuvertureRetenteJusquAuSitePuisFermerCacheEtRouvrirMontre) {
  const int port = port_libre();
  ASSERT_GT(port, 0);
  const fs::path certificats = racine / "certificats";
  const std::string site = fmt::format("https://localhost:{}", port);
  definir("VRIX_TEST_SITE", site);
  definir("VRIX_TEST_AC", (certificats / "ac.pem").string());

  double_service::Options options;
  options.dossier_certificats = certificats;
  options.port = port;
  double_service::DoubleService service(options);
  // Declared outside the hook because the thread outlives it: the hook returns at once and the
  // thread is joined after demarrer returns.
  std::thread pilote;
  std::atomic<bool> termine = false;
  main::Lancement l;
  l.dossier_travail = racine.string();
  l.detruire_appli = true;
  l.avant_boucle = [&](Appli& app) {
    pilote = std::thread([&] {
      auto& b = app.bureau();
      // Every way out of the thread goes through here, since sortir ends the application. That is
      // why a fatal failure below is ADD_FAILURE followed by fin(1): an ASSERT would return
      // without it.
      auto fin = [&](int code) {
        b.sortir(code);
        termine = code == 0;
      };
      std::shared_ptr<plateforme::Fenetre> p;
      // The assignment inside the condition keeps the window found by the last poll in p for the
      // steps that follow.
      if (!attendre([&] { return (p = b.fenetre("principale")) != nullptr; }, 20s)) {
        ADD_FAILURE() << "« principale » n'a pas été créée";
        return fin(1);
      }
      EXPECT_TRUE(attendre([&] { return p->adresse() == "vrix-local://localhost/ouverture.html"; }, 20s))
          << p->adresse();
      EXPECT_TRUE(attendre(
          [&] { return lire(donnees() / "journal.txt").find("page chargée : vrix-local://localhost/ouverture.html\n") !=
                       std::string::npos; },
          20s));
      // The site is down for a while: the page keeps trying.
      std::this_thread::sleep_for(6s);
      EXPECT_EQ(p->adresse(), "vrix-local://localhost/ouverture.html");
      auto demarre = service.demarrer();
      if (!demarre) {
        ADD_FAILURE() << demarre.error();
        return fin(1);
      }
      EXPECT_TRUE(attendre([&] { return p->adresse() == site + "/app/projects"; }, 40s)) << p->adresse();
      // The journal line has no port, unlike the address compared just above.
      EXPECT_TRUE(attendre(
          [&] { return lire(donnees() / "journal.txt").find("page chargée : https://localhost/app/projects\n") !=
                       std::string::npos; },
          20s));
      // The site saw the exact user agent, on the probe and on the page.
      bool sonde = false;
      bool page = false;
      for (const auto& r : service.journal()) {
        auto ua = r.entetes.find("user-agent");
        // Requests with a missing or different agent are skipped, so both flags prove the exact
        // string was sent.
        if (ua == r.entetes.end() || ua->second != main::AGENT_UTILISATEUR) continue;
        sonde = sonde || r.chemin == "/robots.txt";
        page = page || r.chemin == "/app/projects";
      }
      EXPECT_TRUE(sonde);
      EXPECT_TRUE(page);

      // Closing hides; the application activated again shows it.
      p->fermer();
      EXPECT_TRUE(attendre([&] { return !p->visible(); }, 10s));
      // The same pointer must come back: closing neither destroys the window nor replaces it.
      EXPECT_EQ(b.fenetre("principale"), p);
      b.rouvrir();
      EXPECT_TRUE(attendre([&] { return p->visible(); }, 10s));
      fin(0);
    });
  };
  const int code = main::demarrer(std::move(l));
  // Joined before the service stops and termine is read, as the thread uses both; not joinable if
  // the hook never ran.
  if (pilote.joinable()) pilote.join();
  service.arreter();
  EXPECT_TRUE(termine);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::essai
