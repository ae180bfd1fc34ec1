/*
 * Checks how the application decides that the network is lost or back, how it words and announces
 * this, what becomes of the session after an outage, and how the probe ends one. Plain tests cover
 * the two text functions; the fixtures build an application on a manual clock, so a 90-minute
 * outage takes no real time. Results are read from outside: the journal file, the events sent, the
 * window's reload count and the requests the service double received. Coroutines run on the
 * application's executor while the test thread waits or polls, so clock moves and cookie changes
 * must come in the right order.
 */
#include "service/reseau.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include "noyau/appli.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/session.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/cookies_session.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/double/double_service.hpp"
#include "tests/occurrences.hpp"

namespace vrix::reseau {
namespace {

using namespace std::chrono_literals;
using essai::double_service::DoubleService;
using essai::double_service::Panne;
using essai::double_service::Service;

using essai::occurrences;

// The detail is curl's own text for the code, which the erreur_site test then expects to find in
// the journal.
main::Issue echec(CURLcode code) { return std::unexpected(main::ErreurTransport{code, curl_easy_strerror(code), 0}); }
main::Issue reponse(long statut) {
  main::Reponse r;
  r.statut = statut;
  return r;
}

class ReseauEssai : public essai::AppliEssai {
 protected:
  Reglages reglages() const override {
    auto r = Reglages::de_construction();
    // session::lire compares cookie domains with the host of this address, "localhost", so the
    // session tests depend on it as well.
    r.site = "https://localhost:8443";
    return r;
  }
  std::string journal() const { return lire(donnees() / "journal.txt"); }
  // Payloads of the events with this name, in the order they were sent; the tests compare whole
  // lists, so an extra event fails them too.
  std::vector<std::string> charges(std::string_view nom) const {
    std::vector<std::string> r;
    for (const auto& [n, charge] : bureau->evenements_emis()) {
      if (n == nom) r.push_back(charge);
    }
    return r;
  }
};

TEST(TexteStatut, PhraseStandardOuCodeInconnu) {
  const std::vector<std::pair<long, std::string>> cas = {
      {200, "200 OK"},
      {403, "403 Forbidden"},
      {409, "409 Conflict"},
      {416, "416 Range Not Satisfiable"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [statut, texte] : cas) EXPECT_EQ(texte_statut(statut), texte);
}

// The pairs sit on both sides of each switch. Seconds are kept up to 90 and minutes up to 5400;
// beyond that the nearest unit wins, halves going up: 149 s is 2.48 minutes and gives 2, 150 s is
// 2.5 and gives 3, 8999 s stays at 2 hours and 9000 s gives 3.
TEST(DureeCoupure, ArrondiALaMinuteOuALHeureLaPlusProche) {
  const std::vector<std::pair<std::uint64_t, std::string>> cas = {
      {0, "0 secondes"},     {90, "90 secondes"},   {91, "2 minutes"},   {149, "2 minutes"},
      {150, "3 minutes"},    {5400, "90 minutes"},  {5401, "2 heures"},  {8999, "2 heures"},
      {9000, "3 heures"},
  };
  for (const auto& [secondes, texte] : cas) EXPECT_EQ(duree_coupure(secondes), texte) << secondes;
}

// The journal grows over the four turns, so each text must differ for its count to be 1, while the
// loss line adds up to 4. Each revenu puts the state back online, which makes the next perdu a
// real transition.
TEST_F(ReseauEssai, CoupuresMesureesSurLHorlogeDeLAppli) {
  for (auto [secondes, texte] : std::vector<std::pair<int, std::string>>{
           {90, "90 secondes"}, {91, "2 minutes"}, {5400, "90 minutes"}, {5401, "2 heures"}}) {
    perdu(*app);
    horloge->avancer(std::chrono::seconds(secondes));
    revenu(*app);
    EXPECT_EQ(occurrences(journal(), " réseau revenu après " + texte + "\n"), 1u) << secondes;
  }
  EXPECT_EQ(occurrences(journal(), "réseau perdu : la file attend, rien n'est abandonné\n"), 4u);
}

TEST_F(ReseauEssai, UneTransitionUneLigneEtUnEvenement) {
  EXPECT_TRUE(en_ligne(*app));
  EXPECT_EQ(en_json(etat(*app)).dump(), R"({"en_ligne":true,"coupe_depuis":null})");
  perdu(*app);
  horloge->avancer(42s);
  // A second report during the outage neither logs nor sends, nor moves its start.
  perdu(*app);
  observer(*app, echec(CURLE_OPERATION_TIMEDOUT));
  EXPECT_FALSE(en_ligne(*app));
  // Had the second perdu or the timeout restarted the outage, this would read 0 and not 42.
  EXPECT_EQ(etat(*app), (EtatReseau{false, 42}));
  EXPECT_EQ(en_json(etat(*app)).dump(), R"({"en_ligne":false,"coupe_depuis":42})");
  EXPECT_EQ(occurrences(journal(), "réseau perdu"), 1u);
  // The payload says 0 because it was built at the moment of the loss; the 42 seconds show only
  // when the state is asked for again.
  EXPECT_EQ(charges(EVENEMENT), std::vector<std::string>{R"({"en_ligne":false,"coupe_depuis":0})"});

  revenu(*app);
  revenu(*app);
  observer(*app, reponse(200));
  EXPECT_TRUE(en_ligne(*app));
  // The session check that follows writes its own line, in its own time.
  EXPECT_EQ(occurrences(journal(), "réseau revenu après"), 1u) << journal();
  EXPECT_EQ(charges(EVENEMENT), (std::vector<std::string>{R"({"en_ligne":false,"coupe_depuis":0})",
                                                          R"({"en_ligne":true,"coupe_depuis":null})"}));
}

// Any HTTP status counts as an answer, even 401 or 500. Among the curl failures, too many
// redirects also leaves the network up, since a server had to answer to send each redirect.
TEST_F(ReseauEssai, UnePanneDeTransportCoupeUneReponseRetablit) {
  struct Cas {
    std::string libelle;
    main::Issue issue;
    bool perte;
  };
  const std::vector<Cas> cas = {
      {"500", reponse(500), false},
      {"401", reponse(401), false},
      {"200", reponse(200), false},
      {"connexion refusée", echec(CURLE_COULDNT_CONNECT), true},
      {"délai dépassé", echec(CURLE_OPERATION_TIMEDOUT), true},
      {"nom introuvable", echec(CURLE_COULDNT_RESOLVE_HOST), true},
      {"trop de redirections", echec(CURLE_TOO_MANY_REDIRECTS), false},
  };
  for (const auto& c : cas) {
    // From the opposite state, so that each case shows its transition.
    if (c.perte) {
      revenu(*app);
    } else {
      perdu(*app);
    }
    observer(*app, c.issue);
    EXPECT_EQ(en_ligne(*app), !c.perte) << c.libelle;
  }
}

TEST_F(ReseauEssai, ErreurSiteGardeLeDetailAuJournal) {
  EXPECT_EQ(erreur_site(*app, echec(CURLE_COULDNT_CONNECT).error()), "Le site n'a pas répondu.");
  EXPECT_EQ(occurrences(journal(), " réseau : Couldn't connect to server\n"), 1u);
  // The wording of a failure says nothing of the network state.
  EXPECT_TRUE(en_ligne(*app));
}

// ---- Session after an outage -------------------------------------------------

class ApresCoupure : public ReseauEssai {
 protected:
  // The base goes first because it provides the racine and bureau used below. The window must be
  // labelled "principale": that is where the session code looks for cookies.
  void SetUp() override {
    ReseauEssai::SetUp();
    essai::double_service::Options options;
    options.dossier_certificats = racine / "certificats";
    service = std::make_unique<DoubleService>(options);
    auto f = bureau->creer_fenetre(
        {.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10, .focus = false});
    ASSERT_TRUE(f);
    fenetre = *f;
  }
  // Undone in the reverse order of SetUp: the double goes before the base, which provides the
  // directory holding its certificates.
  void TearDown() override {
    service.reset();
    ReseauEssai::TearDown();
  }

  // The session in the window's store with `reste` seconds left; none: signed out.
  void signer(std::optional<std::int64_t> reste) {
    auto presents = fenetre->cookies();
    ASSERT_TRUE(presents);
    // The store is emptied first because depuis_cookies joins all the token pieces it finds;
    // leftovers of an earlier session would mix with the new ones.
    for (const auto& c : *presents) ASSERT_TRUE(fenetre->supprimer_cookie(c));
    if (!reste) return;
    // The double issues tokens by its own clock. Setting it to the application's time makes
    // `reste` the number of seconds that secondes_restantes will find.
    service->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    ASSERT_TRUE(essai::poser_cookies(
        *fenetre, service->session({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, *reste).cookies));
  }
  void focus(bool oui) {
    if (oui) {
      fenetre->montrer();
      fenetre->focaliser();
    } else {
      fenetre->cacher();
    }
  }
  // Starts the check without waiting for it, so the test can move the clock or change cookies
  // meanwhile; get() on the future rethrows what the coroutine threw.
  std::future<void> verifier(std::uint64_t secondes) {
    return asio::co_spawn(app->executeur(), verifier_session(*app, secondes), asio::use_future);
  }
  int rechargements() const { return bureau->compteurs("principale").rechargements; }

  std::unique_ptr<DoubleService> service;
  std::shared_ptr<plateforme::Fenetre> fenetre;
};

// 59 and 60 seconds frame the shortest outage that reloads the page, and 31 seconds left is the
// smallest whole number that passes the "more than 30" rule. Focus or a missing session prevents
// the reload. No case moves the clock, yet two in a row expect a reload, so this one is not held
// to the once-a-minute limit of the token renewal.
TEST_F(ApresCoupure, RechargeApresUneMinuteSeulementSiLeJetonEtaitValableEtLaFenetreSansFocus) {
  struct Cas {
    std::uint64_t secondes;
    std::optional<std::int64_t> reste;
    bool focus;
    int rechargements;
    std::string ligne;
  };
  const std::string valable = "session encore valable après la coupure";
  const std::string a_renouveler = "réseau revenu mais session à renouveler : rien n'est perdu, la file attend";
  const std::vector<Cas> cas = {
      {59, 3600, false, 0, valable},
      {60, 3600, false, 1, valable},
      {3600, 31, false, 1, valable},
      {60, 3600, true, 0, valable},
      {60, std::nullopt, false, 0, a_renouveler},
  };
  for (const auto& c : cas) {
    signer(c.reste);
    focus(c.focus);
    const int avant = rechargements();
    // Journal, events and reload count carry over from case to case, so each is compared with its
    // value just before the check.
    const std::size_t lignes = occurrences(journal(), c.ligne + "\n");
    const std::size_t evenements = charges(session::EVENEMENT).size();
    auto f = verifier(c.secondes);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << c.secondes;
    f.get();
    EXPECT_EQ(rechargements() - avant, c.rechargements) << c.secondes << " " << c.focus;
    EXPECT_EQ(occurrences(journal(), c.ligne + "\n"), lignes + 1) << c.secondes;
    // An assertion and not an expectation: back() on the next line needs a list that is not empty.
    ASSERT_EQ(charges(session::EVENEMENT).size(), evenements + 1);
    EXPECT_EQ(charges(session::EVENEMENT).back(), session::en_json(session::etat(*app)).dump());
  }
}

TEST_F(ApresCoupure, UnJetonPerimeEstRenouveleSansSecondRechargement) {
  // Exactly 30 seconds left does not count as valid, so the check has to go through the renewal in
  // session_valable.
  signer(30);
  auto f = verifier(120);
  // The renewal reloads the page once and waits for the new token.
  ASSERT_TRUE(essai::attendre([&] { return rechargements() == 1; }));
  // The clock may move only once the coroutine is waiting on it; an earlier advance could be
  // missed and the wait would then not end. The new cookies also go in before the advance, so that
  // the first read after the 500 ms step finds them.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  signer(3600);
  horloge->avancer(500ms);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  f.get();
  EXPECT_EQ(occurrences(journal(), "session renouvelée après la coupure\n"), 1u);
  EXPECT_EQ(rechargements(), 1);
}

// revenu starts the check by itself and gives no future to wait on, hence the polling. The journal
// is read as soon as the reload is seen, which relies on the line being written before the reload.
TEST_F(ApresCoupure, LeRetourLanceLaVerification) {
  signer(3600);
  perdu(*app);
  horloge->avancer(60s);
  revenu(*app);
  ASSERT_TRUE(essai::attendre([&] { return rechargements() == 1; }));
  EXPECT_EQ(occurrences(journal(), "session encore valable après la coupure\n"), 1u);
}

// ---- Probe -------------------------------------------------------------------

class Sonde : public essai::double_service::DoubleEnMarche {
 protected:
  void SetUp() override {
    DoubleEnMarche::SetUp();
    auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
    // The pointer is taken before ownership moves into the application; it is valid until
    // app.reset().
    horloge = h.get();
    Appli::Options o;
    o.reglages = d->reglages();
    o.horloge = std::move(h);
    o.fils = 2;
    o.fils_bloquants = 2;
    app = std::make_unique<Appli>(std::move(o));
  }
  void TearDown() override {
    // This must come before the reset, since the clock is destroyed with the application that owns
    // it.
    horloge->abandonner();
    app.reset();
    DoubleEnMarche::TearDown();
  }
  void un_tour() {
    auto f = asio::co_spawn(app->executeur(), sonder(*app), asio::use_future);
    // The limit is in real time and well above the probe's own 8 seconds, so a slow failure still
    // ends within it.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    f.get();
  }
  // Counts the requests since the start of the test and checks each one on the way, so a request
  // other than the probe's GET fails the test instead of inflating the count.
  std::size_t requetes_sonde() const {
    std::size_t n = 0;
    for (const auto& r : d->journal()) {
      EXPECT_EQ(r.methode, "GET");
      EXPECT_EQ(r.service, Service::Site);
      EXPECT_EQ(r.chemin, CHEMIN_SONDE);
      ++n;
    }
    return n;
  }

  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  std::unique_ptr<Appli> app;
};

TEST_F(Sonde, RienEnLigneUnGetPendantUneCoupure) {
  un_tour();
  EXPECT_EQ(requetes_sonde(), 0u);

  perdu(*app);
  un_tour();
  EXPECT_EQ(requetes_sonde(), 1u);
  EXPECT_TRUE(en_ligne(*app));

  // Whatever the site answers, it answered.
  perdu(*app);
  Panne p;
  p.service = Service::Site;
  p.chemin = "/api/sante";
  p.statuts = {500};
  d->ajouter_panne(p);
  un_tour();
  EXPECT_EQ(requetes_sonde(), 2u);
  EXPECT_EQ(d->journal().back().statut, 500);
  EXPECT_TRUE(en_ligne(*app));
  // The 500 has already ended the outage, so this turn sends nothing and the total stays at 2.
  un_tour();
  EXPECT_EQ(requetes_sonde(), 2u);
}

// With the double stopped both turns fail, and the outage goes on: the single loss line comes from
// the direct call to perdu, not from the probes.
TEST_F(Sonde, UnSiteInjoignableLaisseLaCoupureSansNouvelleLigne) {
  d->arreter();
  perdu(*app);
  un_tour();
  un_tour();
  EXPECT_FALSE(en_ligne(*app));
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_EQ(occurrences(journal, "réseau perdu"), 1u);
  EXPECT_EQ(occurrences(journal, "réseau revenu"), 0u);
}

}  // namespace
}  // namespace vrix::reseau
