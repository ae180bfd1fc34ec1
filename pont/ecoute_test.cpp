/*
 * Pins how a frame from the realtime socket is read, how an instant is written as RFC 3339, and
 * how the notification channel behaves from its join to its end. The channel tests run
 * alertes::ecouter against a test double, with a hand-moved clock for its timers and short real
 * pauses for socket traffic. The fixture keeps the coroutine's future and its open flag; a test
 * opens the channel, moves the clock or makes the double act, then compares the closing text. The
 * clock may only be moved once the channel's timers are waiting, or the jump can fall before their
 * deadlines are set.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "pont/alertes.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/double/temps_reel.hpp"
#include "tests/session_double.hpp"

namespace vrix::alertes {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Each row gives a frame, its expected genre and its expected closing text. Parsed JSON counts as
// Vie unless it ends the channel or carries a readable row, so arrays, bare strings and wrongly
// typed fields must be accepted without an exception.
TEST(LireMessage, CeQuiFaitVivreFinitOuAnnonce) {
  using G = Message::Genre;
  struct Cas {
    std::string texte;
    G genre;
    std::string fin;
  };
  const std::string fermeture = R"({"topic":"realtime:bureau","event":"phx_close","payload":{},"ref":"1"})";
  // The closing text quotes the whole frame after its prefix, so this frame and the one above are
  // named and used again in the expected values.
  const std::string refus = R"({"event":"phx_reply","payload":{"status":"error","response":{}},"ref":"1","topic":"t"})";
  const std::vector<Cas> cas = {
      {"pas du json", G::PasJson, ""},
      {"", G::PasJson, ""},
      {R"({"event":"heartbeat")", G::PasJson, ""},
      {R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"2"})", G::Vie, ""},
      {R"({"event":"system","payload":{"status":"error"}})", G::Vie, ""},
      {R"({"event":3})", G::Vie, ""},
      {R"([1,2])", G::Vie, ""},
      {R"("texte")", G::Vie, ""},
      {R"({"event":"phx_reply","payload":"error"})", G::Vie, ""},
      {R"({"event":"phx_reply","payload":{"status":["error"]}})", G::Vie, ""},
      {fermeture, G::Fin, "canal fermé : " + fermeture},
      {R"({"event":"phx_error"})", G::Fin, R"(canal fermé : {"event":"phx_error"})"},
      {refus, G::Fin, "abonnement refusé : " + refus},
      // A change without a readable row is only a sign of life.
      {R"({"event":"postgres_changes","payload":{"data":{}}})", G::Vie, ""},
      {R"({"event":"postgres_changes","payload":[]})", G::Vie, ""},
      {R"({"event":"postgres_changes","payload":{"data":{"record":{"id":1,"title":"T"}}}})", G::Vie, ""},
      {R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"n","title":2}}}})", G::Vie, ""},
      {R"({"event":"postgres_changes","payload":{"data":{"record":"n"}}})", G::Vie, ""},
  };
  for (const auto& c : cas) {
    const auto m = lire_message(c.texte);
    EXPECT_EQ(m.genre, c.genre) << c.texte;
    EXPECT_EQ(m.fin, c.fin) << c.texte;
    EXPECT_FALSE(m.alerte) << c.texte;
  }
  const auto n = lire_message(R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"n1","title":"T","body":"B"}}}})");
  EXPECT_EQ(n.genre, G::Notification);
  // The row has neither type nor created_at: both read as empty strings, while the last field
  // stays nullopt.
  EXPECT_EQ(n.alerte, (Alerte{"n1", "", "T", "", "B", std::nullopt}));
  // A large frame is read like any other.
  const auto grand = lire_message(R"({"event":"x","payload":")" + std::string(1 << 20, 'a') + "\"}");
  // 1 << 20 is 1,048,576 letters, so the frame exceeds one mebibyte once its JSON wrapping is
  // added.
  EXPECT_EQ(grand.genre, G::Vie);
}

TEST(InstantRfc3339, FractionSansZerosFinaux) {
  using namespace std::chrono;
  const auto base = system_clock::time_point{seconds{1735787045}};  // 2025-01-02T03:04:05Z
  EXPECT_EQ(instant_rfc3339(base), "2025-01-02T03:04:05Z");
  EXPECT_EQ(instant_rfc3339(base + milliseconds{500}), "2025-01-02T03:04:05.5Z");
  // 120 µs is .000120000 in nine digits. The zeros at the end go, those in front must stay, which
  // leaves .00012.
  EXPECT_EQ(instant_rfc3339(base + microseconds{120}), "2025-01-02T03:04:05.00012Z");
  EXPECT_EQ(instant_rfc3339(base + nanoseconds{1}), "2025-01-02T03:04:05.000000001Z");
  EXPECT_EQ(instant_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Before the epoch the seconds must round down, not toward zero: -0.25 s is second -1 plus 0.75
  // s, hence 23:59:59.75.
  EXPECT_EQ(instant_rfc3339(system_clock::time_point{} - milliseconds{250}), "1969-12-31T23:59:59.75Z");
}

// Holds one listening at a time: ecouter starts it, ouvrir also waits until it has settled,
// terminer collects its closing text. The coroutine uses app and sets ouverte, so it has to finish
// before the fixture goes away.
class Canal : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    app->gerer(Alertes{"2020-01-01T00:00:00Z", {}, false, {}});
  }
  void TearDown() override {
    // A listening still open ends with its connection.
    if (fin.valid() && fin.wait_for(0s) != std::future_status::ready) {
      // Closing the sockets makes a listening that is still reading return, which lets the wait
      // below succeed. After terminer, fin is no longer valid and this branch is skipped.
      d->temps_reel()->fermer_connexions();
      fin.wait_for(10s);
    }
    horloge->abandonner();
    SessionDouble::TearDown();
  }

  // use_future turns the coroutine's returned text into the future's value; an exception inside it
  // would come out of fin.get().
  void ecouter() { fin = asio::co_spawn(app->executeur(), alertes::ecouter(*app, ouverte), asio::use_future); }
  // A failed ASSERT leaves only this helper. The test body carries on, so later failures may
  // simply follow from this one.
  void ouvrir() {
    ecouter();
    ASSERT_TRUE(d->attendre_canaux(1, 10s));
    // The connection's limit, the heartbeat and the token check.
    ASSERT_TRUE(horloge->attendre_en_attente(3, 5s));
    // The join's reply and the subscription's notice are read before any tick.
    std::this_thread::sleep_for(300ms);
  }
  // get() empties the future, so this works once per listening. The marker text makes a channel
  // that stays open fail the comparison instead of blocking the test.
  std::string terminer() {
    if (fin.wait_for(10s) != std::future_status::ready) return "(toujours ouverte)";
    return fin.get();
  }
  // The 300 ms are real time, so that a listening ended by the previous step can finish first.
  // Needs a fin that terminer has not consumed.
  bool toujours_ouverte() { return fin.wait_for(300ms) == std::future_status::timeout; }

  // The messages the double got, by event.
  std::vector<json> recus(const std::string& evenement) {
    std::vector<json> r;
    for (const auto& m : d->messages_temps_reel()) {
      if (m.value("event", "") == evenement) r.push_back(m);
    }
    return r;
  }
  std::vector<std::string> refs_battements() {
    std::vector<std::string> r;
    for (const auto& m : recus("heartbeat")) r.push_back(m["ref"]);
    return r;
  }
  // The double has seen `n` heartbeats, and the channel had a moment to read the replies.
  void battre(std::size_t n) {
    // `n` is the running total of beats recorded, not the number of new ones, so successive calls
    // pass 1, 2, 3. Each call moves the clock by one 30 s beat.
    horloge->avancer(30s);
    ASSERT_TRUE(essai::attendre([&] { return recus("heartbeat").size() == n; }, 5s)) << recus("heartbeat").size();
    std::this_thread::sleep_for(200ms);
  }

  bool ouverte = false;
  std::future<std::string> fin;
};

TEST_F(Canal, LaJonctionExacteEtOuverteApresElle) {
  EXPECT_FALSE(ouverte);
  ouvrir();
  EXPECT_TRUE(ouverte);
  // The token is read back from the recorded join, so the comparison pins the other fields exactly
  // and the token only by its place.
  const auto jeton = recus("phx_join").at(0)["payload"]["access_token"].get<std::string>();
  EXPECT_EQ(d->messages_temps_reel().at(0),
            json::parse(R"({"topic":"realtime:bureau","event":"phx_join","payload":{"config":{"postgres_changes":[)"
                        R"({"event":"INSERT","schema":"public","table":"notifications","filter":"user_id=eq.)" +
                        essai::ANA.id + R"("}]},"access_token":")" + jeton + R"("},"ref":"1"})"));
  EXPECT_NE(journal_appli().find("écoute ouverte sur les notifications\n"), std::string::npos);
  d->fermer_canaux();
  const auto texte = terminer();
  EXPECT_TRUE(texte.starts_with("canal fermé : {")) << texte;
  EXPECT_NE(texte.find("\"phx_close\""), std::string::npos) << texte;
}

TEST_F(Canal, LeSilenceTueAuDeuxiemeBattement) {
  d->temps_reel()->rester_muet(true);
  ouvrir();
  battre(1);
  // The join took ref 1, so the beats are numbered from 2.
  EXPECT_EQ(refs_battements(), (std::vector<std::string>{"2"}));
  // Not JSON: no sign of life.
  d->temps_reel()->envoyer_brut("pas du json");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(toujours_ouverte());
  // At 60 s the second beat falls due with the first still unanswered, since the raw text did not
  // count as a reply.
  horloge->avancer(30s);
  EXPECT_EQ(terminer(), "deux battements sans réponse : la connexion est morte");
  // The double reads on its own thread: the last beat may reach it after the end.
  EXPECT_TRUE(essai::attendre([&] { return recus("heartbeat").size() == 2; }, 5s));
  EXPECT_EQ(refs_battements(), (std::vector<std::string>{"2", "3"}));
  EXPECT_FALSE(reseau::en_ligne(*app));
  EXPECT_TRUE(recus("access_token").empty());
}

TEST_F(Canal, UneReponseAuBattementGardeLeCanalEnVie) {
  ouvrir();
  for (std::size_t i = 1; i <= 4; ++i) battre(i);
  EXPECT_TRUE(toujours_ouverte());
  // Any JSON counts, even one that is none of the channel's.
  d->temps_reel()->rester_muet(true);
  battre(5);
  // Beat 5 got no reply. This frame clears that miss, so beat 6 starts a new count instead of
  // ending the channel.
  d->temps_reel()->envoyer_brut(R"({"event":"presence_state"})");
  std::this_thread::sleep_for(200ms);
  battre(6);
  EXPECT_TRUE(toujours_ouverte());
  EXPECT_EQ(refs_battements(), (std::vector<std::string>{"2", "3", "4", "5", "6", "7"}));
  EXPECT_TRUE(reseau::en_ligne(*app));
}

TEST_F(Canal, UnJetonRenouveleEstEnvoyeAvecLeNumeroSuivant) {
  ouvrir();
  battre(1);
  battre(2);  // and the token check, unchanged: nothing
  EXPECT_TRUE(recus("access_token").empty());
  // Renewed after the check at 60 s, so the new token waits for the one at 120 s; the beat at 90 s
  // goes out first.
  const auto nouveau = connecter(3600);
  battre(3);
  battre(4);
  const auto jetons = recus("access_token");
  ASSERT_EQ(jetons.size(), 1u);
  EXPECT_EQ(jetons[0]["topic"], "realtime:bureau");
  EXPECT_EQ(jetons[0]["payload"], json({{"access_token", nouveau}}));
  // One counter numbers everything sent: 1 for the join, 2 to 4 for three beats, then 5 and 6 for
  // the fourth beat and the token.
  std::vector<std::string> refs;
  for (const auto& m : d->messages_temps_reel()) refs.push_back(m["ref"]);
  // Heartbeat and token check fall together at 120 s: either goes first.
  EXPECT_TRUE(refs == (std::vector<std::string>{"1", "2", "3", "4", "5", "6"})) << json(refs);
  EXPECT_TRUE(jetons[0]["ref"] == "5" || jetons[0]["ref"] == "6") << jetons[0];

  // Refused now: the end, with the reply's whole text.
  d->temps_reel()->refuser_jetons(true);
  connecter(3600);
  // One jump from 120 s to 180 s, where the next token check falls.
  horloge->avancer(60s);
  const auto texte = terminer();
  EXPECT_TRUE(texte.starts_with("abonnement refusé : {")) << texte;
  EXPECT_NE(texte.find("token refused"), std::string::npos) << texte;
}

TEST_F(Canal, ErreurEtFermetures) {
  ouvrir();
  d->temps_reel()->erreur_canaux();
  auto texte = terminer();
  EXPECT_TRUE(texte.starts_with("canal fermé : {")) << texte;
  EXPECT_NE(texte.find("phx_error"), std::string::npos);

  // Reset so that the last check on it speaks for the second listening and not the first.
  ouverte = false;
  ouvrir();
  d->temps_reel()->fermer_connexions();
  EXPECT_EQ(terminer(), "le serveur a fermé");
  EXPECT_TRUE(ouverte);
  // Unlike two silent beats, a close by the server leaves the application online.
  EXPECT_TRUE(reseau::en_ligne(*app));
}

TEST_F(Canal, UneInsertionPousseeEstAnnonceeUneFois) {
  ouvrir();
  const json ligne = {{"id", "n1"}, {"user_id", essai::ANA.id}, {"type", "partage"}, {"title", "Partagé"},
                      {"created_at", "2025-01-01T00:00:00Z"}};
  d->pousser_notification(ligne);
  ASSERT_TRUE(essai::attendre([&] { return liste(*app).size() == 1; }, 5s));
  // Another user's, one without a title, and the same again: nothing.
  d->pousser_notification({{"id", "n2"}, {"user_id", "quelqu'un"}, {"title", "Pas pour toi"}});
  d->pousser_notification({{"id", "n3"}, {"user_id", essai::ANA.id}});
  d->pousser_notification(ligne);
  // Sent raw, without pousser_notification, to put a title of the wrong type in front of the
  // reader.
  d->temps_reel()->envoyer_brut(R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"n4","title":5}}}})");
  // An ignored frame leaves nothing to wait for, so a fixed pause comes before checking that the
  // list has not grown.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(liste(*app), (std::vector<Alerte>{{"n1", "partage", "Partagé", "2025-01-01T00:00:00Z", std::nullopt, std::nullopt}}));
  EXPECT_EQ(app->etat<Alertes>().copie().dernier_vu, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(toujours_ouverte());
}

TEST_F(Canal, SansReseauCinqSecondesEtRienNEstTente) {
  reseau::perdu(*app);
  ecouter();
  // A single timer is expected here, the five-second pause, against three for an open channel.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(4s);
  EXPECT_TRUE(toujours_ouverte());
  horloge->avancer(1s);
  EXPECT_EQ(terminer(), "pas de réseau");
  EXPECT_FALSE(ouverte);
  EXPECT_TRUE(d->messages_temps_reel().empty());
}

TEST_F(Canal, UnePoigneeSansFinEstBorneeATrenteSecondes) {
  d->temps_reel()->bloquer_poignees(true);
  ecouter();
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  // 29 s and then 1 s bracket the limit: still waiting just below 30 s, ended on reaching it.
  horloge->avancer(29s);
  EXPECT_TRUE(toujours_ouverte());
  horloge->avancer(1s);
  const auto texte = terminer();
  EXPECT_TRUE(texte.starts_with("connexion refusée : ")) << texte;
  EXPECT_FALSE(ouverte);
  EXPECT_FALSE(reseau::en_ligne(*app));
}

}  // namespace
}  // namespace vrix::alertes
