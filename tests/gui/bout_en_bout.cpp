// The application end to end under Xvfb: start-up with the real desktop layer,
// a site page over https from a loopback server with a test authority, the
// bridge scheme, command calls, second launches of the real program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/configuration/contexte.hpp"
#include "app/demarrer.hpp"
#include "plateforme/instance_unique.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/gui/programme.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The local pages of this test, in place of the shipped store.
constexpr std::array<configuration::integre::Fichier, 1> PAGES_ESSAI = {{
    {"/essai.html", "<!doctype html><meta charset=utf-8><title>essai</title><p>page locale</p>"},
}};

constexpr std::string_view PAGE_SITE = "<!doctype html><meta charset=utf-8><title>site</title><p>site</p>";
// A page of another origin that calls the command channel itself.
constexpr std::string_view PAGE_IFRAME = R"(<!doctype html><script>
fetch('vrix-local://localhost/__invoke/essai_echo', {method: 'POST', headers: {'X-Vrix-Appel': '1'}, body: '{}'})
  .then(async r => parent.postMessage([r.status, await r.text()], '*'), e => parent.postMessage([0, String(e)], '*'));
</script>)";

int executer(const std::string& commande) { return std::system(commande.c_str()); }

// A throw-away test authority and a server certificate for 127.0.0.1.
bool creer_autorite(const fs::path& d) {
  fs::create_directories(d);
  std::ofstream(d / "ext.cnf") << (
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n");
  const std::string c = d.string();
  return executer(fmt::format(
             "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ac.key -out ac.pem -days 2 "
             "-subj '/CN=Vrix essai AC' -addext basicConstraints=critical,CA:TRUE "
             "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
             "openssl req -newkey rsa:2048 -nodes -keyout serveur.key -out serveur.csr -subj '/CN=127.0.0.1' "
             ">/dev/null 2>&1 && "
             "openssl x509 -req -in serveur.csr -CA ac.pem -CAkey ac.key -CAcreateserial -out serveur.pem "
             "-days 2 -extfile ext.cnf >/dev/null 2>&1",
             c)) == 0;
}

Json evaluer(plateforme::Fenetre& f, const std::string& corps) {
  auto r = f.evaluer_attendre(corps);
  if (!r) return Json{{"__erreur", r.error()}};
  return Json::parse(*r, nullptr, false);
}

bool attendre_page(plateforme::Fenetre& f, const std::string& adresse) {
  for (int i = 0; i < 1500; ++i) {
    auto e = evaluer(f, "return [document.readyState, location.href, !!window.__VRIX_CADRE__];");
    if (e.is_array() && e[0] == "complete" && e[1] == adresse && e[2] == true) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Json invoquer(plateforme::Fenetre& f, const std::string& nom) {
  return evaluer(f, fmt::format(R"(try {{ return {{ ok: await window.__VRIX_CADRE__.invoke({}, {{ a: 1 }}) }}; }}
catch (e) {{ return {{ erreur: String(e) }}; }})",
                                Json(nom).dump()));
}

pid_t lancer_programme(const std::vector<std::string>& arguments) {
  static int rang = 0;
  return essai::lancer_programme(arguments,
                                 fs::temp_directory_path() / fmt::format("vrix-programme-{}-{}.txt", ::getpid(), ++rang));
}

// The exit status, or -1 when the process has not ended within `limite`.
int attendre_fin(pid_t pid, std::chrono::milliseconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    int statut = 0;
    if (::waitpid(pid, &statut, WNOHANG) == pid) return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}


class BoutEnBout : public BacASable {};

TEST_F(BoutEnBout, DemarrageSitePontCommandesEtSecondLancement) {
  ASSERT_FALSE(programme().empty()) << "VRIX_PROGRAMME absent";
  const fs::path tls = racine / "tls";
  ASSERT_TRUE(creer_autorite(tls));

  httplib::SSLServer serveur((tls / "serveur.pem").c_str(), (tls / "serveur.key").c_str());
  serveur.Get("/page.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(PAGE_SITE), "text/html");
  });
  serveur.Get("/iframe.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(PAGE_IFRAME), "text/html");
  });
  const int port = serveur.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread fil_serveur([&] { serveur.listen_after_bind(); });
  const std::string site = fmt::format("https://127.0.0.1:{}", port);
  definir("VRIX_TEST_SITE", site);
  definir("VRIX_TEST_AC", (tls / "ac.pem").string());

  // The slow responder in place of the bridge: /lent waits until released.
  std::promise<void> liberer;
  std::shared_future<void> libere = liberer.get_future().share();
  std::vector<std::string> liens;
  std::mutex verrou_liens;
  std::condition_variable lien_recu;

  main::Lancement l;
  l.dossier_travail = racine.string();
  l.detruire_appli = true;
  l.contexte = []() -> Resultat<configuration::ContexteDemarrage> {
    return main::contexte_genere(configuration::MagasinPages{std::span(PAGES_ESSAI)});
  };
  l.pont = [libere](Appli& app, plateforme::RequeteSchema r) -> asio::awaitable<plateforme::ReponseSchema> {
    const bool lente = r.adresse.find("/lent") != std::string::npos;
    if (lente) {
      // Named: g++ 12 can destroy a capturing temporary of a co_await expression twice.
      auto attendre_liberation = [libere] { libere.wait(); };
      co_await app.bloquant(attendre_liberation);
    }
    co_return plateforme::ReponseSchema{
        200, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}}, lente ? "lent" : "vite"};
  };
  l.commandes = [](Appli&, plateforme::Appel a, plateforme::RepondreAppel repondre) {
    if (a.nom == "essai_echo") {
      repondre(Json{{"fenetre", a.fenetre}, {"args", Json::parse(a.arguments)}}.dump());
    } else {
      repondre(std::unexpected("inconnue"));
    }
    return true;
  };

  std::thread pilote;
  std::atomic<bool> termine = false;
  l.avant_boucle = [&](Appli& app) {
    app.bureau().declarer_schema_sur("vrix-bureau");
    app.bureau().ecouter(std::string(plateforme::EVENEMENT_LIEN_PROFOND), [&](const std::string& c) {
      std::lock_guard v(verrou_liens);
      liens.push_back(c);
      lien_recu.notify_all();
    });
    pilote = std::thread([&] {
      auto& b = app.bureau();
      std::shared_ptr<plateforme::Fenetre> p;
      for (int i = 0; i < 1000 && !(p = b.fenetre("principale")); ++i) std::this_thread::sleep_for(10ms);
      if (!p) {
        ADD_FAILURE() << "« principale » n'a pas été créée";
        b.sortir(1);
        return;
      }
      // The site over https, its certificate from the test authority.
      p->naviguer(site + "/page.html");
      EXPECT_TRUE(attendre_page(*p, site + "/page.html"));
      auto distante = invoquer(*p, "essai_echo");
      EXPECT_EQ(distante, (Json{{"erreur", "Command essai_echo not allowed by ACL"}})) << distante.dump();

      // The bridge: while a slow request runs, a second one and a main-thread ping complete.
      evaluer(*p, "window.__lent = fetch('vrix-bureau://localhost/lent', {method: 'POST', body: 'x'})"
                  ".then(r => r.text(), e => 'erreur ' + e); return null;");
      auto vite = evaluer(*p, "return await fetch('vrix-bureau://localhost/vite').then(r => r.text(), e => 'erreur ' + e);");
      EXPECT_EQ(vite, "vite");
      EXPECT_EQ(b.executer_sur_principal([] { return 8; }), 8);
      liberer.set_value();
      EXPECT_EQ(evaluer(*p, "return await window.__lent;"), "lent");

      // A local page: an application command goes through.
      p->naviguer("vrix-local://localhost/essai.html");
      EXPECT_TRUE(attendre_page(*p, "vrix-local://localhost/essai.html"));
      auto local = invoquer(*p, "essai_echo");
      EXPECT_EQ(local, (Json{{"ok", {{"fenetre", "principale"}, {"args", {{"a", 1}}}}}})) << local.dump();

      // An iframe of the site inside the local page: refused (its certificate is accepted by now).
      auto iframe = evaluer(*p, fmt::format(R"(const r = new Promise(res => addEventListener('message', e => res(e.data), {{ once: true }}));
const f = document.createElement('iframe');
f.src = {};
document.body.appendChild(f);
return await Promise.race([r, new Promise(res => setTimeout(() => res('délai'), 15000))]);)",
                                            Json(site + "/iframe.html").dump()));
      // The body is the refusal as a JSON string, which the interface rejects with.
      EXPECT_EQ(iframe, (Json::array({403, R"("Command essai_echo not allowed by ACL")"}))) << iframe.dump();

      fs::create_directories(artefacts());
      auto capture = p->capturer(artefacts() / "principale.png");
      EXPECT_TRUE(capture) << capture.error();

      // A second launch of the real program hands its address over and leaves with 0.
      const auto debut = std::chrono::steady_clock::now();
      pid_t second = lancer_programme({"vrix-bureau://auth/retour?code=7"});
      {
        std::unique_lock v(verrou_liens);
        EXPECT_TRUE(lien_recu.wait_for(v, 2s, [&] { return !liens.empty(); }))
            << "aucun lien reçu en 2 s";
      }
      EXPECT_LT(std::chrono::steady_clock::now() - debut, 2s);
      EXPECT_EQ(attendre_fin(second, 20s), 0);
      b.sortir(0);
      termine = true;
    });
  };
  const int code = main::demarrer(std::move(l));
  if (pilote.joinable()) pilote.join();
  EXPECT_TRUE(termine);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(liens, (std::vector<std::string>{R"(["vrix-bureau://auth/retour?code=7"])"}));
  serveur.stop();
  fil_serveur.join();
}

TEST_F(BoutEnBout, LeVraiProgrammeOuvrePrincipaleEtUnSocketAbandonneNeBloquePas) {
  ASSERT_FALSE(programme().empty()) << "VRIX_PROGRAMME absent";
  const fs::path socket = plateforme::socket_instance(donnees());
  // Someone listens on the socket (an empty message is dropped by the listener).
  auto ecoute = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  };
  pid_t premier = lancer_programme({});
  bool ouvert = false;
  for (int i = 0; i < 1500 && !(ouvert = fs::exists(socket) && fenetre_vrix_visible()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ouvert) << "« principale » du vrai programme n'est pas apparue";

  // Killed: its socket stays behind.
  ::kill(premier, SIGKILL);
  ::waitpid(premier, nullptr, 0);
  ASSERT_TRUE(fs::exists(socket));

  ASSERT_FALSE(ecoute());
  pid_t relance = lancer_programme({});
  // The new start replaces the socket left behind and listens on it.
  bool remplace = false;
  for (int i = 0; i < 1500 && !(remplace = ecoute()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(remplace) << "le socket abandonné bloque la relance";
  pid_t autre = lancer_programme({"vrix-bureau://x"});
  const int statut = attendre_fin(autre, 20s);
  if (statut == -1) {
    ::kill(autre, SIGKILL);
    ::waitpid(autre, nullptr, 0);
  }
  EXPECT_EQ(statut, 0);
  EXPECT_EQ(attendre_fin(relance, 0ms), -1) << "la relance ne tourne plus";
  ::kill(relance, SIGTERM);
  ::waitpid(relance, nullptr, 0);
}

}  // namespace
}  // namespace vrix::essai
