/*
 * Checks the shared HTTP client against a running double of the service, looking at the outcome,
 * the requests the server logged, the bytes kept in memory or on disk, and the callbacks. A test
 * builds an application wired to the double `d`, prepares objects, faults or held procedures on
 * it, then sends through the fixture, which starts the coroutine on the application's executor and
 * blocks the test thread on a future. Callbacks write into the test's locals from the main
 * runtime, so those locals are read only after the future is ready. Requests that must stay in
 * flight are launched as tasks instead and end when the test releases them. The classification
 * test needs no server: it builds its errors by hand.
 */
#include "service/client_http.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/octets.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using essai::double_service::DoubleService;
using essai::double_service::Panne;
using essai::double_service::Service;

constexpr std::size_t Mio = 1024 * 1024;

// Writes two lower-case digits per byte, high half first, the form in which the double reports an
// object's digest. Byte 0x3a gives 0x3a >> 4 = 3 and 0x3a & 15 = 10, hence "3a"; the 32 bytes make
// 64 characters.
std::string sha256_hexa(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* chiffres = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) {
    h += chiffres[md[i] >> 4];
    h += chiffres[md[i] & 15];
  }
  return h;
}

// A loopback port where nothing listens.
int port_ferme() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // bind does not write the chosen port into `a`, so getsockname reads it back; `l` goes in as the
  // room available. The socket never calls listen, and once it is closed a connection to that port
  // is refused.
  socklen_t l = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

class ClientHttpDouble : public essai::double_service::DoubleEnMarche {
 protected:
  // The settings come from the double, so the application built here talks to it. A test that must
  // prove nothing holds a thread lowers both counts to 1 and passes its own clock.
  std::unique_ptr<Appli> appli(unsigned fils = 2, unsigned fils_bloquants = 2,
                               std::unique_ptr<plateforme::Horloge> horloge = nullptr) {
    Appli::Options o;
    o.reglages = d->reglages();
    o.fils = fils;
    o.fils_bloquants = fils_bloquants;
    o.horloge = std::move(horloge);
    o.eveil = std::make_unique<plateforme::essai::EveilCompteur>();
    return std::make_unique<Appli>(std::move(o));
  }

  // Sends from the application's main runtime and waits for the outcome.
  static Issue envoyer(Appli& app, Requete r) {
    // The request moves into the coroutine, so the caller only has to keep alive what its
    // callbacks capture and the file its body is read from. An exception thrown inside comes out
    // of `f.get()`.
    auto f = asio::co_spawn(app.executeur(), client_http(app).envoyer(std::move(r)), asio::use_future);
    // Shorter than the client's own limit of 300 s, so a stuck request fails the test here first.
    if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("requête sans fin");
    return f.get();
  }

  static Requete get(std::string url) {
    Requete r;
    r.url = std::move(url);
    return r;
  }

  std::string site(const std::string& chemin) const { return d->site() + chemin; }

  // A remote procedure that the double holds until the test lets it answer;
  // shared with the double's threads, which may still wake after the test.
  struct Retenue {
    // Guards `libere` alone; `arrivees` is atomic because tests poll it without the lock.
    std::mutex verrou;
    std::condition_variable cv;
    bool libere = false;
    std::atomic<int> arrivees = 0;
    // `libere` never goes back to false: a call that arrives after the release is answered at
    // once, and releasing twice changes nothing.
    void liberer() {
      std::lock_guard l(verrou);
      libere = true;
      cv.notify_all();
    }
  };
  Requete requete_retenue(const std::shared_ptr<Retenue>& retenue) {
    d->procedure("retenir", [retenue](const essai::double_service::AppelProcedure&) {
      // Counted before the wait, so the number a test polls is that of the requests that have
      // reached the server, not of those merely launched.
      ++retenue->arrivees;
      std::unique_lock l(retenue->verrou);
      // The condition covers both a wake without cause and a release that came before this wait.
      retenue->cv.wait(l, [&] { return retenue->libere; });
      return essai::double_service::ReponseRest{200, "true", {}};
    });
    Requete r;
    r.methode = "POST";
    r.url = d->adresse_rest() + "/rpc/retenir";
    r.entetes = {{"apikey", d->cle_anon()},
                 {"Authorization", "Bearer " + d->jeton({"0b7c5d2e-1111-4a6b-9c3d-5e6f7a8b9c0d", "a@b.test"})},
                 {"Content-Type", "application/json"}};
    r.corps = std::string("{}");
    return r;
  }
};

// Nothing has asked for the client before the threads start, so their first calls compete to build
// it; the latch lets the eight go together to make the calls overlap.
TEST_F(ClientHttpDouble, DeuxFilsQuiDemandentEnsembleObtiennentLeMemeClient) {
  auto app = appli();
  constexpr int N = 8;
  std::latch depart(N);
  // One slot per thread, so the writes need no lock; the joins below order them before the reads.
  std::vector<ClientHttp*> vus(N);
  std::vector<std::thread> fils;
  for (int i = 0; i < N; ++i) {
    fils.emplace_back([&, i] {
      depart.arrive_and_wait();
      vus[i] = &client_http(*app);
    });
  }
  for (auto& f : fils) f.join();
  for (auto* c : vus) EXPECT_EQ(c, vus[0]);
  EXPECT_EQ(&client_http(*app), vus[0]);

  // Another application (tests build many) has its own, driven by its own runtime.
  auto autre = appli();
  EXPECT_NE(&client_http(*autre), vus[0]);
}

TEST_F(ClientHttpDouble, EntetesParDefautEtUneSeuleConnexionPourTousLesFils) {
  auto app = appli();
  auto premiere = envoyer(*app, get(site("/api/sante")));
  ASSERT_TRUE(premiere) << premiere.error().texte;
  EXPECT_EQ(premiere->statut, 200);
  EXPECT_EQ(premiere->connexions_ouvertes, 1);

  // A caller on another runtime, in another thread, resumes there and reuses the connection.
  asio::io_context autre_runtime;
  // Without pending work `run()` would return at once, before the coroutine is handed over;
  // resetting the guard later lets the thread end.
  auto garde = asio::make_work_guard(autre_runtime);
  std::thread fil([&] { autre_runtime.run(); });
  // Taken before the join, after which the thread object no longer gives its id.
  const auto id_fil = fil.get_id();
  Requete r = get(site("/api/sante"));
  r.entetes = {{"X-Essai", "1"}};
  // co_spawn keeps the lambda itself until the coroutine ends; what it captures by reference lives
  // in this test, which waits for the future.
  auto f = asio::co_spawn(
      autre_runtime,
      [&]() -> asio::awaitable<std::pair<Issue, std::thread::id>> {
        Issue i = co_await client_http(*app).envoyer(std::move(r));
        co_return std::pair{std::move(i), std::this_thread::get_id()};
      },
      asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto [seconde, repris_sur] = f.get();
  garde.reset();
  fil.join();
  ASSERT_TRUE(seconde) << seconde.error().texte;
  EXPECT_EQ(repris_sur, id_fil);
  // Zero new connections: the one opened by the first request served this one too, although the
  // caller sits on another runtime.
  EXPECT_EQ(seconde->connexions_ouvertes, 0);

  auto journal = d->journal();
  ASSERT_EQ(journal.size(), 2u);
  // Both requests carry the defaults, the second one beside its own header: a caller's header adds
  // to them and does not replace the set.
  for (const auto& vue : journal) {
    EXPECT_EQ(vue.entetes.at("user-agent"), "VRIXDesktop/1.6.12");
    EXPECT_EQ(vue.entetes.at("accept"), "*/*");
  }
  EXPECT_EQ(journal[1].entetes.at("x-essai"), "1");
}

TEST_F(ClientHttpDouble, UnEnTeteQuiCoupeLaLigneNePartPas) {
  auto app = appli();
  // Covers CR and LF together, each alone, a NUL, and a break in the name instead of the value.
  // The NUL case gives its length, 4, because the literal would otherwise stop at "f1" and be a
  // valid value.
  const std::vector<std::pair<std::string, std::string>> mauvais = {
      {"x-file-id", "f1\r\nX-Autre: 1"}, {"x-file-id", "f1\nX-Autre: 1"}, {"x-file-id", "f1\rx"},
      {"x-file-id", std::string("f1\0x", 4)}, {"x-a\r\nb", "1"}};
  for (const auto& [nom, valeur] : mauvais) {
    Requete r = get(site("/api/sante"));
    r.entetes = {{nom, valeur}};
    auto i = envoyer(*app, std::move(r));
    ASSERT_FALSE(i) << valeur;
    EXPECT_EQ(i.error().code, CURLE_BAD_FUNCTION_ARGUMENT);
  }
  // An empty journal shows that the refusal comes before sending, not from the server.
  EXPECT_TRUE(d->journal().empty());
}

// The second request matters as much as the first: the flag must refuse other protocols without
// hindering an ordinary https address.
TEST_F(ClientHttpDouble, HttpsSeulRefuseUnFichierLocalEtPasseEnHttps) {
  auto app = appli();
  Requete local = get("file:///etc/hostname");
  local.https_seul = true;
  auto i = envoyer(*app, std::move(local));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().code, CURLE_UNSUPPORTED_PROTOCOL);
  Requete site_https = get(site("/api/sante"));
  site_https.https_seul = true;
  auto j = envoyer(*app, std::move(site_https));
  ASSERT_TRUE(j) << j.error().texte;
  EXPECT_EQ(j->statut, 200);
}

TEST_F(ClientHttpDouble, CeQuiEstUnePerteDuReseauEtCeQuiEstUneReponse) {
  auto app = appli();
  d->deposer_objet("lu", essai::octets_pseudo_aleatoires(256 * 1024, 3));
  essai::double_service::Options o;
  // A separate certificate folder gives this second double an authority the application does not
  // know, since its settings come from `d`. The server does run, so the failure is in the
  // verification and not in the connection.
  o.dossier_certificats = racine / "autre-autorite";
  DoubleService inconnu(o);
  ASSERT_TRUE(inconnu.demarrer());

  // `perte` is what the classification must say, whatever the outcome: a 503 is an answer, and a
  // malformed address is an error without being a network loss.
  struct Cas {
    const char* nom;
    std::optional<Panne> panne;
    Requete requete;
    bool perte;
    std::optional<CURLcode> code;  // none: an answer
    long statut = 0;
  };
  Requete lente = get(site("/api/sante"));
  // The limit ends the request at 200 ms, well before the fault lets the answer go at 1500 ms.
  lente.limite = 200ms;
  Panne delai;
  delai.chemin = "/api/sante";
  delai.delai = 1500ms;
  Panne coupure;
  coupure.service = Service::Stockage;
  // The object has 262144 bytes, so a cut after 1000 falls once the head is in and long before the
  // body is complete.
  coupure.couper_reponse_apres = 1000;
  Panne indisponible;
  indisponible.chemin = "/api/sante";
  indisponible.statuts = {503};
  Cas cas[] = {
      {"délai dépassé", delai, lente, true, CURLE_OPERATION_TIMEDOUT},
      {"port fermé", {}, get("https://localhost:" + std::to_string(port_ferme()) + "/api/sante"), true,
       CURLE_COULDNT_CONNECT},
      {"autorité inconnue", {}, get(inconnu.site() + "/api/sante"), true, CURLE_PEER_FAILED_VERIFICATION},
      {"corps coupé", coupure, get(d->adresse_signee("GET", "lu")), false, std::nullopt, 200},
      {"503", indisponible, get(site("/api/sante")), false, std::nullopt, 503},
      {"requête mal formée", {}, get("https://loc alhost/"), false, CURLE_URL_MALFORMAT},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Faults are cleared for each case, so that one left over cannot change the next.
    d->vider_pannes();
    if (c.panne) d->ajouter_panne(*c.panne);
    Issue i = envoyer(*app, c.requete);
    EXPECT_EQ(reseau::perte_reseau(i), c.perte);
    // This case has no expected code, yet it is not an answer either, so it leaves before the
    // general checks; only the status kept in the error is verified.
    if (std::string(c.nom) == "corps coupé") {
      // Cut after the head: an error, but the service did answer.
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error().statut, 200) << i.error().texte;
      continue;
    }
    if (c.code) {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error().code, *c.code) << i.error().texte;
      EXPECT_FALSE(i.error().texte.empty());
    } else {
      ASSERT_TRUE(i) << i.error().texte;
      EXPECT_EQ(i->statut, c.statut);
    }
  }
}

TEST_F(ClientHttpDouble, UneReponseSansFinSArreteAuPlafondDeMemoire) {
  auto app = appli();
  Panne sans_fin;
  sans_fin.chemin = "/api/sante";
  sans_fin.corps_sans_fin = true;
  // The fault is added once and must serve both passes of the loop.
  sans_fin.fois = -1;
  d->ajouter_panne(sans_fin);
  // The default cap, then a cap the request sets.
  for (std::optional<std::uint64_t> plafond : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{Mio}}) {
    // In the trace, 0 means that the request left the default cap.
    SCOPED_TRACE(plafond.value_or(0));
    Requete r = get(site("/api/sante"));
    if (plafond) r.plafond_memoire = *plafond;
    Issue i = envoyer(*app, std::move(r));
    ASSERT_FALSE(i);
    // The code curl gives when the receiving side refuses the data. The head had already arrived,
    // hence the status 200 in the error and a failure that is not a network loss.
    EXPECT_EQ(i.error().code, CURLE_WRITE_ERROR);
    EXPECT_EQ(i.error().statut, 200);
    // The text names the cap that applied: 67108864 for the default, 1048576 for the one the
    // request sets.
    EXPECT_EQ(i.error().texte, "réponse trop grande : plus de " +
                                   std::to_string(plafond.value_or(PLAFOND_CORPS_MEMOIRE)) +
                                   " octets à garder en mémoire");
    EXPECT_FALSE(reseau::perte_reseau(i));
  }
}

TEST_F(ClientHttpDouble, UnCorpsDeLaTailleDuPlafondPasseUnOctetDePlusNon) {
  auto app = appli();
  const std::string objet = essai::octets_pseudo_aleatoires(300 * 1024 + 7, 5);
  d->deposer_objet("juste", objet);
  struct Cas {
    std::uint64_t plafond;
    bool passe;
  };
  // The object has 307207 bytes: a cap of 307207 lets it through, 307206 stops it. A cap of 0
  // means no byte at all, not the absence of a limit.
  for (Cas c : {Cas{objet.size(), true}, Cas{objet.size() - 1, false}, Cas{0, false}}) {
    SCOPED_TRACE(c.plafond);
    Requete r = get(d->adresse_signee("GET", "juste"));
    r.plafond_memoire = c.plafond;
    Issue i = envoyer(*app, std::move(r));
    ASSERT_EQ(i.has_value(), c.passe) << (i ? std::string() : i.error().texte);
    if (c.passe) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print the whole object.
      EXPECT_TRUE(i->corps == objet);
    }
  }
  // The cap is for memory only: the same answer to a file is whole.
  Requete r = get(d->adresse_signee("GET", "juste"));
  r.plafond_memoire = 1;
  r.fichier_reponse = racine / "juste.bin";
  Issue i = envoyer(*app, std::move(r));
  ASSERT_TRUE(i) << i.error().texte;
  EXPECT_EQ(lire(racine / "juste.bin"), objet);
}

// The same code changes class with the status: a receive error is a loss at status 0 and not at
// 200. A timeout is a loss even after the head, while a local read or write error is not one, even
// with no status.
TEST(ClassementReseau, LaMemeErreurDeTransportAvantOuApresLaTete) {
  struct Cas {
    CURLcode code;
    long statut;
    bool perte;
  };
  const Cas cas[] = {
      {CURLE_RECV_ERROR, 0, true},          {CURLE_RECV_ERROR, 200, false},
      {CURLE_GOT_NOTHING, 0, true},         {CURLE_SEND_ERROR, 0, true},
      {CURLE_SSL_CONNECT_ERROR, 0, true},   {CURLE_PARTIAL_FILE, 206, false},
      {CURLE_OPERATION_TIMEDOUT, 200, true}, {CURLE_COULDNT_RESOLVE_HOST, 0, true},
      {CURLE_BAD_CONTENT_ENCODING, 200, false}, {CURLE_TOO_MANY_REDIRECTS, 301, false},
      {CURLE_WRITE_ERROR, 200, false},      {CURLE_READ_ERROR, 0, false},
  };
  for (const auto& c : cas) {
    Issue i = std::unexpected(ErreurTransport{c.code, "", c.statut});
    EXPECT_EQ(reseau::perte_reseau(i), c.perte) << curl_easy_strerror(c.code) << " " << c.statut;
  }
  // A value is an answer and never a loss here, even with its status still 0.
  EXPECT_FALSE(reseau::perte_reseau(Issue(Reponse{})));
}

TEST_F(ClientHttpDouble, RequetesRetenuesNeBloquentNiLeRuntimeNiLePoolBloquant) {
  auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
  // The application takes ownership of the clock just below; this pointer is valid only while
  // `app` lives.
  auto* horloge = h.get();
  // One worker and one blocking thread: a request holding either would stop the tasks below.
  auto app = appli(1, 1, std::move(h));

  auto retenue = std::make_shared<Retenue>();
  const Requete r = requete_retenue(retenue);

  constexpr int N = 3;
  std::atomic<int> finies = 0;
  std::atomic<int> statuts_200 = 0;
  for (int i = 0; i < N; ++i) {
    // Each task has its own copy of the request, as all three send the same one.
    app->lancer("requête", [&app, &finies, &statuts_200, r]() mutable -> asio::awaitable<void> {
      Issue issue = co_await client_http(*app).envoyer(std::move(r));
      if (issue && issue->statut == 200) ++statuts_200;
      ++finies;
    });
  }
  bool en_vol = essai::attendre([&] { return retenue->arrivees == N; });
  // A failed ASSERT leaves the test, so the held calls are released first; otherwise nobody would
  // be left to wake them.
  if (!en_vol) retenue->liberer();
  ASSERT_TRUE(en_vol);

  std::atomic<bool> minuterie = false;
  std::atomic<bool> bloquant = false;
  app->lancer("minuterie", [&app, &minuterie]() -> asio::awaitable<void> {
    co_await app->horloge().attendre(30s);
    minuterie = true;
  });
  app->lancer("bloquant", [&app, &bloquant]() -> asio::awaitable<void> {
    bloquant = co_await app->bloquant([] { return true; });
  });
  // Time moves only once the timer task is waiting on the clock; a wait begun after the step would
  // count its 30 s from the later time.
  EXPECT_TRUE(horloge->attendre_en_attente(1, 10s));
  horloge->avancer(30s);
  EXPECT_TRUE(essai::attendre([&] { return minuterie && bloquant; }));
  // Gives the test its meaning: the timer and the blocking task finished while the three requests
  // were still held.
  EXPECT_EQ(finies, 0);

  retenue->liberer();
  EXPECT_TRUE(essai::attendre([&] { return finies == N; }, 60s));
  EXPECT_EQ(statuts_200, N);
}

TEST_F(ClientHttpDouble, UneApplicationArreteeAvecUneRequeteEnVolLaissePartirSonClient) {
  auto app = appli();
  auto retenue = std::make_shared<Retenue>();
  Requete r = requete_retenue(retenue);
  std::atomic<bool> finie = false;
  app->lancer("requête", [&app, &finie, r]() mutable -> asio::awaitable<void> {
    co_await client_http(*app).envoyer(std::move(r));
    finie = true;
  });
  // Kept and checked at the end instead of asserted here, so that the release below runs even when
  // the request never arrived.
  bool en_vol = essai::attendre([&] { return retenue->arrivees == 1; });
  // The runtime stops, then the client goes with the application's states.
  app.reset();
  // Released only after the application is gone, so no answer could complete the request
  // beforehand.
  retenue->liberer();
  EXPECT_TRUE(en_vol);
  // The coroutine was abandoned at its co_await: the line after it never ran.
  EXPECT_FALSE(finie);
}

class ClientHttpGros : public ClientHttpDouble {
 protected:
  void SetUp() override {
    // The base comes first: it sets up the double the tests rely on.
    ClientHttpDouble::SetUp();
    donnees = essai::octets_pseudo_aleatoires(64 * Mio, 7);
  }
  std::string donnees;
};

// The bytes to send lie between 1000 'a' and 777 'z'. A wrong start or length would bring some of
// them in, or lose data, and change the size or the digest.
TEST_F(ClientHttpGros, UnFichierEnvoyeDepuisUnDecalageArriveEntierUnRappelParMorceau) {
  auto app = appli();
  const std::string avant(1000, 'a');
  const std::string apres(777, 'z');
  fs::path source = racine / "source.bin";
  ecrire(source, avant + donnees + apres);
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  std::vector<std::uint64_t> rappels;
  Requete r;
  r.methode = "PUT";
  r.url = d->adresse_signee("PUT", "envois/gros.bin");
  // Chunks of 8 MiB over 64 MiB make eight callbacks, with running totals of 8388608, 16777216 and
  // so on up to 67108864. The descriptor is closed only after the answer.
  r.corps = CorpsFichier{fd, avant.size(), donnees.size(), 8 * Mio,
                         [&](std::uint64_t envoyes) { rappels.push_back(envoyes); }};
  Issue i = envoyer(*app, std::move(r));
  ::close(fd);
  ASSERT_TRUE(i) << i.error().texte;
  EXPECT_EQ(i->statut, 200) << i->corps;

  std::vector<std::uint64_t> attendus;
  for (std::uint64_t k = 1; k <= 8; ++k) attendus.push_back(k * 8 * Mio);
  // Comparing the whole list checks the number of callbacks, their order and their totals at once.
  EXPECT_EQ(rappels, attendus);
  auto objet = d->objet("envois/gros.bin");
  ASSERT_TRUE(objet);
  EXPECT_EQ(objet->octets, donnees.size());
  EXPECT_EQ(objet->sha256, sha256_hexa(donnees));
}

TEST_F(ClientHttpGros, UnObjetRecuDansUnFichierYEstAjouteSansPasserParLaMemoire) {
  auto app = appli();
  d->deposer_objet("gros.bin", donnees);
  fs::path cible = racine / "recu.part";
  ecrire(cible, "deja");

  // Stays empty if the head callback never runs, which makes the comparison below fail.
  std::optional<std::uintmax_t> taille_a_la_tete;
  std::uint64_t derniers_recus = 0;
  std::optional<std::uint64_t> dernier_total;
  Requete r = get(d->adresse_signee("GET", "gros.bin"));
  r.fichier_reponse = cible;
  r.a_la_tete = [&](const Tete& t) {
    EXPECT_EQ(t.statut, 200);
    EXPECT_EQ(t.entete("content-length"), std::to_string(donnees.size()));
    // Four bytes, those of "deja": at the head, the file has been neither emptied nor added to.
    taille_a_la_tete = fs::file_size(cible);
  };
  r.progression = [&](std::uint64_t recus, std::optional<std::uint64_t> total) {
    derniers_recus = recus;
    dernier_total = total;
  };
  Issue i = envoyer(*app, std::move(r));
  ASSERT_TRUE(i) << i.error().texte;
  EXPECT_EQ(i->statut, 200);
  EXPECT_TRUE(i->corps.empty());
  EXPECT_EQ(i->octets_recus, donnees.size());
  EXPECT_EQ(taille_a_la_tete, 4u);
  EXPECT_EQ(derniers_recus, donnees.size());
  EXPECT_EQ(dernier_total, donnees.size());
  std::string recu = lire(cible);
  ASSERT_EQ(recu.size(), 4 + donnees.size());
  EXPECT_EQ(recu.substr(0, 4), "deja");
  // Only a boolean reaches the test framework, so a mismatch does not print 64 MiB.
  EXPECT_TRUE(recu.compare(4, std::string::npos, donnees) == 0);
}

TEST_F(ClientHttpDouble, Un404EstVuAvantToutOctetEtNEcritRienDansLeFichier) {
  auto app = appli();
  fs::path cible = racine / "absent.part";
  std::optional<long> statut_vu;
  // Starts at true so that a callback that never runs fails the test.
  bool fichier_a_la_tete = true;
  Requete r = get(d->adresse_signee("GET", "absent.bin"));
  r.fichier_reponse = cible;
  r.a_la_tete = [&](const Tete& t) {
    statut_vu = t.statut;
    fichier_a_la_tete = fs::exists(cible);
  };
  Issue i = envoyer(*app, std::move(r));
  ASSERT_TRUE(i) << i.error().texte;
  EXPECT_EQ(statut_vu, 404);
  EXPECT_FALSE(fichier_a_la_tete);
  // Looked at again after the answer: the error body, too, must not have created the file. It is
  // found in `corps` instead.
  EXPECT_FALSE(fs::exists(cible));
  EXPECT_EQ(i->statut, 404);
  EXPECT_NE(i->corps.find("NoSuchKey"), std::string::npos) << i->corps;
}

}  // namespace
}  // namespace vrix::main
