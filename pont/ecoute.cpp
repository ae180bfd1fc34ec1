// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "pont/alertes.hpp"

#include <deque>
#include <memory>
#include <variant>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/websocket.hpp"

namespace vrix::alertes {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Brin = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view SUJET = "realtime:bureau";
constexpr std::chrono::seconds BATTEMENT{30};
constexpr std::chrono::seconds CONTROLE_JETON{60};
constexpr std::chrono::seconds LIMITE_CONNEXION{30};

// The ordered JSON type writes the keys in the order they are set here. `ref` travels as text,
// even when it holds a number.
std::string message(std::string_view sujet, std::string_view evenement, json charge, std::string ref) {
  json m;
  m["topic"] = sujet;
  m["event"] = evenement;
  m["payload"] = std::move(charge);
  m["ref"] = std::move(ref);
  return m.dump();
}

// What the listening waits for: a tick of either timer, or what the reader got.
struct Battement {};
struct ControleJeton {};
using Evenement = std::variant<Battement, ControleJeton, websocket::Lu>;

// Filled by the timers and the reader, emptied by the loop; all on one strand.
struct Boite {
  explicit Boite(Brin b) : brin(b), signal(b) {}
  Brin brin;
  asio::steady_timer signal;
  std::deque<Evenement> file;
  bool fini = false;

  // Cancelling the timer is what wakes `prochain`. With nobody waiting it has no effect, and the
  // event is not lost because `prochain` looks at the queue before it waits. Once `fini` is set,
  // late events are dropped.
  void pousser(Evenement e) {
    if (fini) return;
    file.push_back(std::move(e));
    signal.cancel();
  }
  asio::awaitable<Evenement> prochain() {
    while (file.empty()) {
      // The expiry is never reached: only a cancel ends the wait. That cancel arrives as an error,
      // which is redirected and ignored so that it does not throw, and the queue is then checked
      // again.
      signal.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignore;
      co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ignore));
    }
    auto e = std::move(file.front());
    file.pop_front();
    co_return e;
  }
};

// Ticks every `periode` of the app's clock until the listening ends; the
// first tick comes one period after the opening.
asio::awaitable<void> battre(Appli& app, std::shared_ptr<Boite> boite, std::chrono::seconds periode,
                             Evenement tic) {
  for (;;) {
    co_await app.horloge().attendre(periode);
    // `fini` and the queue belong to the strand, so the tick passes through it before touching
    // them. A timer sees the end only at its next tick, up to one period late; its shared pointer
    // keeps the box alive until then.
    co_await asio::post(boite->brin, asio::use_awaitable);
    if (boite->fini) co_return;
    boite->pousser(tic);
  }
}

asio::awaitable<void> lire_tout(std::shared_ptr<websocket::Client> client, std::shared_ptr<Boite> boite) {
  for (;;) {
    auto lu = co_await client->lire();
    // Noted before `lu` is moved away. A close or a failure is pushed as well, since `boucler`
    // makes its end text from it, and is then the reader's last event.
    const bool texte = std::holds_alternative<websocket::Texte>(lu);
    boite->pousser(std::move(lu));
    if (!texte || boite->fini) co_return;
  }
}

// The open channel, until its end text.
asio::awaitable<std::string> boucler(Appli& app, websocket::Client& client, Boite& boite, std::string jeton) {
  // The join went out with reference 1, so the first message sent from here carries 2. Heartbeats
  // and token renewals share the counter.
  std::uint64_t numero = 1;
  std::uint32_t sans_reponse = 0;
  for (;;) {
    auto e = co_await boite.prochain();
    if (std::holds_alternative<Battement>(e)) {
      ++numero;
      if (auto r = co_await client.envoyer(message_battement(numero)); !r) co_return "battement perdu : " + r.error().texte;
      // Counts the heartbeats sent since the last JSON message. The first makes it 1 and passes;
      // if nothing arrives before the next, it becomes 2, the network is reported lost and the
      // listening ends.
      if (++sans_reponse > 1) {
        reseau::perdu(app);
        co_return std::string("deux battements sans réponse : la connexion est morte");
      }
    } else if (std::holds_alternative<ControleJeton>(e)) {
      auto s = co_await main::session_valable(app, 120);
      if (!s) co_return std::string("session fermée");
      // An unchanged token sends nothing; a new one is passed on over the open channel, without
      // joining again.
      if (s->jeton == jeton) continue;
      jeton = s->jeton;
      ++numero;
      if (auto r = co_await client.envoyer(message_jeton(jeton, numero)); !r) {
        co_return "jeton non renouvelé : " + r.error().texte;
      }
    } else {
      auto& lu = std::get<websocket::Lu>(e);
      if (std::holds_alternative<websocket::Fin>(lu)) co_return std::string("le serveur a fermé");
      if (auto* echec = std::get_if<websocket::Echec>(&lu)) co_return echec->texte;
      auto m = lire_message(std::get<websocket::Texte>(lu).texte);
      if (m.genre == Message::Genre::PasJson) continue;
      // Whatever parses as JSON proves the connection alive, even without an alert in it. Text
      // that does not parse was skipped above and leaves the count as it is.
      sans_reponse = 0;
      if (m.genre == Message::Genre::Fin) co_return m.fin;
      if (!m.alerte) continue;
      std::vector<Alerte> une;
      une.push_back(std::move(*m.alerte));
      // Awaited inside the loop: events that arrive meanwhile queue in the box, and alerts are
      // announced in the order they came.
      co_await annoncer(app, std::move(une));
    }
  }
}

// On one strand from the connection on: the client, the reader, the timers.
asio::awaitable<std::string> ecouter_sur(Appli& app, Brin brin, session::Session s, std::string adresse,
                                         bool& ouverte) {
  auto c = co_await websocket::Client::connecter(app, brin, std::move(adresse), LIMITE_CONNEXION);
  if (!c) {
    // Only a failure marked `entree_sortie` reports the network lost; other connection errors just
    // end the attempt with their text.
    if (c.error().entree_sortie) reseau::perdu(app);
    co_return "connexion refusée : " + c.error().texte;
  }
  std::shared_ptr<websocket::Client> client = std::move(*c);
  // The user must be present here; `ecouter` checks it before starting this coroutine.
  if (auto r = co_await client->envoyer(message_jonction(*s.utilisateur, s.jeton)); !r) co_return r.error().texte;
  journal::ecrire(app, "écoute ouverte sur les notifications");
  // Set once the join is sent, not once it is accepted: a refusal comes later, as a "phx_reply"
  // that ends `boucler`.
  ouverte = true;

  // Shared because the detached timers and reader can still be running when this coroutine
  // returns.
  auto boite = std::make_shared<Boite>(brin);
  asio::co_spawn(brin, battre(app, boite, BATTEMENT, Battement{}), asio::detached);
  asio::co_spawn(brin, battre(app, boite, CONTROLE_JETON, ControleJeton{}), asio::detached);
  asio::co_spawn(brin, lire_tout(client, boite), asio::detached);
  auto fin = co_await boucler(app, *client, *boite, s.jeton);
  // No close frame: the connection is dropped, the reader and timers stop.
  boite->fini = true;
  // `fini` is already set, so whatever the reader pushes when the connection is cut below is
  // dropped and does not refill the queue.
  boite->file.clear();
  client->couper();
  co_return fin;
}

}  // namespace

Message lire_message(std::string_view texte) {
  Message m;
  const auto j = nlohmann::json::parse(texte, nullptr, false);
  if (j.is_discarded()) return m;
  // From here on the text is JSON and counts as a sign of life. Each early return below keeps that
  // kind, so an unknown or incomplete message is ignored without ending the channel.
  m.genre = Message::Genre::Vie;
  if (!j.is_object()) return m;
  const auto evenement = j.find("event");
  if (evenement == j.end() || !evenement->is_string()) return m;
  const auto& nom = evenement->get_ref<const std::string&>();
  const auto charge = j.find("payload");
  const bool objet = charge != j.end() && charge->is_object();
  if (nom == "postgres_changes") {
    if (!objet) return m;
    const auto donnees = charge->find("data");
    if (donnees == charge->end() || !donnees->is_object()) return m;
    const auto ligne = donnees->find("record");
    if (ligne == donnees->end()) return m;
    m.alerte = lire_notifications(*ligne);
    if (m.alerte) m.genre = Message::Genre::Notification;
  } else if (nom == "phx_error" || nom == "phx_close") {
    m.genre = Message::Genre::Fin;
    m.fin = "canal fermé : " + std::string(texte);
  } else if (nom == "phx_reply" && objet) {
    // Only the status "error" ends the channel. Other replies, such as those to heartbeats, stay a
    // sign of life and reset the count in `boucler`.
    const auto statut = charge->find("status");
    if (statut != charge->end() && statut->is_string() && *statut == "error") {
      m.genre = Message::Genre::Fin;
      m.fin = "abonnement refusé : " + std::string(texte);
    }
  }
  return m;
}

std::string message_jonction(std::string_view utilisateur, std::string_view jeton) {
  json changement;
  changement["event"] = "INSERT";
  changement["schema"] = "public";
  changement["table"] = "notifications";
  // Restricts the subscription to inserted rows whose `user_id` equals this user's.
  changement["filter"] = "user_id=eq." + std::string(utilisateur);
  json config;
  config["postgres_changes"] = json::array({std::move(changement)});
  json charge;
  charge["config"] = std::move(config);
  charge["access_token"] = jeton;
  return message(SUJET, "phx_join", std::move(charge), "1");
}

std::string message_battement(std::uint64_t numero) {
  // Heartbeats go to the protocol's own "phoenix" topic, not to the joined channel.
  return message("phoenix", "heartbeat", json::object(), std::to_string(numero));
}

std::string message_jeton(std::string_view jeton, std::uint64_t numero) {
  json charge;
  charge["access_token"] = jeton;
  return message(SUJET, "access_token", std::move(charge), std::to_string(numero));
}

asio::awaitable<std::string> ecouter(Appli& app, bool& ouverte) {
  auto s = co_await main::session_valable(app, 30);
  if (!s) co_return std::string("pas de session utilisable");
  auto cle = co_await config::cle_publique(app, s->reference);
  if (!cle) co_return cle.error();
  // `message_jonction` is given the dereferenced user, so a session without one has to stop here.
  if (!s->utilisateur) co_return std::string("session sans utilisateur");
  // The session's reference was checked when it was read.
  auto adresse = session::adresse_temps_reel(app.reglages(), s->reference, *cle);
  if (!adresse) co_return std::string("pas de session utilisable");
  if (!reseau::en_ligne(app)) {
    // Offline, the 5 s pass before returning, so a caller that tries again at once does not spin.
    co_await app.horloge().attendre(5s);
    co_return std::string("pas de réseau");
  }
  auto brin = asio::make_strand(app.executeur());
  // Awaiting the spawned coroutine keeps `ouverte` valid throughout. The session is moved only
  // here, after its last use in this function.
  co_return co_await asio::co_spawn(brin, ecouter_sur(app, brin, std::move(*s), std::move(*adresse), ouverte),
                                    asio::use_awaitable);
}

}  // namespace vrix::alertes
