#include "tests/double/temps_reel.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/double/asio_beast.hpp"

namespace vrix::essai::double_service {

namespace {

using json = nlohmann::json;
using Flux = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Connexion {
  Connexion(tcp::socket s, ssl::context& ctx) : ws(std::move(s), ctx), reveil(ws.get_executor()) {}
  Flux ws;
  asio::steady_timer reveil;
  std::deque<std::string> file;
  bool fermer = false;  // close once the queue is written
  bool finie = false;
  // The one channel a client of the application joins.
  bool jointe = false;
  std::string topic;
  std::string table;
  std::string filtre_colonne;
  std::string filtre_valeur;
  std::string jeton;
};

std::string parametre(std::string_view cible, std::string_view nom) {
  auto q = cible.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view reste = cible.substr(q + 1);
  while (!reste.empty()) {
    auto et = reste.find('&');
    std::string_view paire = reste.substr(0, et);
    reste = et == std::string_view::npos ? std::string_view{} : reste.substr(et + 1);
    auto egal = paire.find('=');
    if (paire.substr(0, egal) != nom) continue;
    return egal == std::string_view::npos ? std::string{} : std::string(paire.substr(egal + 1));
  }
  return {};
}

std::string raison(const JetonLu& lu) {
  switch (lu.verdict) {
    case Verdict::Expire: return "Token has expired";
    case Verdict::MauvaiseSignature: return "Invalid JWT signature";
    default: return "Invalid JWT";
  }
}

}  // namespace

struct TempsReel::Etat {
  Config config;
  asio::io_context ioc{1};
  ssl::context ctx{ssl::context::tls_server};
  std::optional<tcp::acceptor> accepteur;
  std::thread fil;
  std::atomic<bool> fini{true};
  std::vector<std::weak_ptr<Connexion>> connexions;  // io thread only
  std::atomic<bool> refuser{false};
  std::atomic<bool> muet{false};
  std::atomic<bool> refuser_jetons{false};
  std::atomic<bool> bloquer{false};
  int prochain_id = 1;  // io thread only

  mutable std::mutex verrou;
  mutable std::condition_variable cv;
  std::size_t joints = 0;
  std::vector<json> recus;

  void envoyer(Connexion& c, const json& m) {
    c.file.push_back(m.dump());
    c.reveil.cancel();
  }

  void quitter_canal(Connexion& c) {
    if (!c.jointe) return;
    c.jointe = false;
    std::lock_guard l(verrou);
    --joints;
    cv.notify_all();
  }

  void fermer_canal(Connexion& c, const std::string& message) {
    if (!message.empty()) {
      envoyer(c, {{"topic", c.topic},
                  {"event", "system"},
                  {"payload", {{"status", "error"}, {"message", message}, {"extension", "system"}}},
                  {"ref", nullptr}});
    }
    envoyer(c, {{"topic", c.topic}, {"event", "phx_close"}, {"payload", json::object()}, {"ref", "1"}});
    quitter_canal(c);
  }

  void traiter(Connexion& c, const std::string& texte) {
    json m = json::parse(texte, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return;
    {
      std::lock_guard l(verrou);
      recus.push_back(m);
    }
    std::string event = m.value("event", "");
    std::string topic = m.value("topic", "");
    json ref = m.contains("ref") ? m["ref"] : json(nullptr);
    json payload = m.contains("payload") && m["payload"].is_object() ? m["payload"] : json::object();
    auto repondre = [&](const char* statut, json reponse) {
      envoyer(c, {{"topic", topic},
                  {"event", "phx_reply"},
                  {"payload", {{"status", statut}, {"response", std::move(reponse)}}},
                  {"ref", ref}});
    };

    if (event == "heartbeat") {
      if (muet) return;
      repondre("ok", json::object());
      // A channel lives only as long as its token.
      if (c.jointe && config.lire_jeton(c.jeton).verdict != Verdict::Valide) fermer_canal(c, "Token has expired");
      return;
    }
    if (event == "phx_join") {
      if (refuser) {
        repondre("error", {{"reason", "join refused"}});
        return;
      }
      JetonLu lu = config.lire_jeton(payload.value("access_token", ""));
      if (lu.verdict != Verdict::Valide) {
        repondre("error", {{"reason", raison(lu)}});
        return;
      }
      json abonnement = json::object();
      if (payload.contains("config") && payload["config"].is_object()) {
        const json& pc = payload["config"].value("postgres_changes", json::array());
        if (pc.is_array() && !pc.empty() && pc[0].is_object()) abonnement = pc[0];
      }
      c.topic = topic;
      c.table = abonnement.value("table", "");
      c.filtre_colonne.clear();
      c.filtre_valeur.clear();
      std::string filtre = abonnement.value("filter", "");
      if (auto p = filtre.find("=eq."); p != std::string::npos) {
        c.filtre_colonne = filtre.substr(0, p);
        c.filtre_valeur = filtre.substr(p + 4);
      }
      c.jeton = payload.value("access_token", "");
      json decrit = abonnement;
      decrit["id"] = prochain_id++;
      repondre("ok", {{"postgres_changes", json::array({decrit})}});
      envoyer(c, {{"topic", topic},
                  {"event", "system"},
                  {"payload",
                   {{"status", "ok"}, {"message", "Subscribed to PostgreSQL"}, {"extension", "postgres_changes"}}},
                  {"ref", nullptr}});
      if (!c.jointe) {
        c.jointe = true;
        std::lock_guard l(verrou);
        ++joints;
        cv.notify_all();
      }
      return;
    }
    if (event == "access_token") {
      std::string jeton = payload.value("access_token", "");
      JetonLu lu = config.lire_jeton(jeton);
      if (refuser_jetons || lu.verdict != Verdict::Valide) {
        repondre("error", {{"reason", refuser_jetons ? std::string("token refused") : raison(lu)}});
        quitter_canal(c);
        return;
      }
      c.jeton = jeton;
      repondre("ok", json::object());
      return;
    }
    if (event == "phx_leave") {
      repondre("ok", json::object());
      quitter_canal(c);
    }
  }

  asio::awaitable<void> ecrire(std::shared_ptr<Connexion> c) {
    boost::system::error_code ec;
    for (;;) {
      if (c->file.empty()) {
        if (c->fermer || c->finie) break;
        c->reveil.expires_at(asio::steady_timer::time_point::max());
        co_await c->reveil.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::string m = std::move(c->file.front());
      c->file.pop_front();
      c->ws.text(true);
      co_await c->ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        c->finie = true;
        break;
      }
    }
    if (c->fermer && !c->finie)
      co_await c->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> refuser_http(std::shared_ptr<Connexion> c, unsigned version, http::status statut,
                                     std::string corps) {
    boost::system::error_code ec;
    http::response<http::string_body> rep{statut, version};
    rep.set(http::field::content_type, "application/json");
    rep.keep_alive(false);
    rep.body() = std::move(corps);
    rep.prepare_payload();
    co_await http::async_write(c->ws.next_layer(), rep, asio::redirect_error(asio::use_awaitable, ec));
    co_await c->ws.next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> servir(std::shared_ptr<Connexion> c) {
    boost::system::error_code ec;
    if (bloquer) {
      // Accepted, and then nothing: the client's own limit has to end it.
      while (!c->finie) {
        c->reveil.expires_at(asio::steady_timer::time_point::max());
        co_await c->reveil.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return;
    }
    beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(10));
    co_await c->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer tampon;
    http::request<http::string_body> req;
    co_await http::async_read(c->ws.next_layer(), tampon, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string cible(req.target());
    std::string chemin = cible.substr(0, cible.find('?'));
    if (chemin != "/realtime/v1/websocket" || !websocket::is_upgrade(req)) {
      co_await refuser_http(c, req.version(), http::status::not_found, R"({"message":"no Route matched"})");
      co_return;
    }
    if (!config.cle_valide(parametre(cible, "apikey"))) {
      co_await refuser_http(c, req.version(), http::status::unauthorized,
                            R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})");
      co_return;
    }
    beast::get_lowest_layer(c->ws).expires_never();
    c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await c->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(ioc, ecrire(c), asio::detached);
    for (;;) {
      beast::flat_buffer b;
      co_await c->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (c->ws.got_text()) traiter(*c, beast::buffers_to_string(b.data()));
    }
    c->finie = true;
    c->reveil.cancel();
    quitter_canal(*c);
  }

  asio::awaitable<void> accepter() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await accepteur->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto c = std::make_shared<Connexion>(std::move(s), ctx);
      std::erase_if(connexions, [](const auto& w) { return w.expired(); });
      connexions.push_back(c);
      asio::co_spawn(ioc, servir(c), asio::detached);
    }
  }

  template <class F>
  void pour_chaque(F f) {
    for (auto& w : connexions)
      if (auto c = w.lock()) f(*c);
  }
};

TempsReel::TempsReel(Config config) : etat_(std::make_shared<Etat>()) { etat_->config = std::move(config); }

TempsReel::~TempsReel() { arreter(); }

int TempsReel::demarrer(int port_voulu) {
  Etat& e = *etat_;
  try {
    e.ctx.use_certificate_chain(asio::buffer(e.config.certificat_pem));
    e.ctx.use_private_key(asio::buffer(e.config.cle_pem), ssl::context::pem);
    e.accepteur.emplace(e.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_voulu)));
  } catch (const std::exception&) {
    return 0;
  }
  int port = e.accepteur->local_endpoint().port();
  asio::co_spawn(e.ioc, e.accepter(), asio::detached);
  e.fini = false;
  e.fil = std::thread([&e] {
    e.ioc.run();
    e.fini = true;
  });
  return port;
}

void TempsReel::arreter() {
  Etat& e = *etat_;
  if (!e.fil.joinable()) return;
  asio::post(e.ioc, [&e] {
    boost::system::error_code ec;
    if (e.accepteur) e.accepteur->close(ec);
    e.pour_chaque([&](Connexion& c) {
      c.finie = true;
      c.reveil.cancel();
      beast::get_lowest_layer(c.ws).socket().close(ec);
    });
  });
  // Every coroutine ends once its socket is closed; the bound only guards against a stuck one.
  for (int i = 0; i < 200 && !e.fini; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!e.fini) e.ioc.stop();
  e.fil.join();
}

void TempsReel::pousser(const std::string& table, const nlohmann::json& ligne) {
  Etat& e = *etat_;
  asio::post(e.ioc, [&e, table, ligne] {
    e.pour_chaque([&](Connexion& c) {
      if (!c.jointe || c.table != table) return;
      if (!c.filtre_colonne.empty()) {
        auto v = ligne.find(c.filtre_colonne);
        if (v == ligne.end()) return;
        std::string texte = v->is_string() ? v->get<std::string>() : v->dump();
        if (texte != c.filtre_valeur) return;
      }
      json colonnes = json::array();
      for (auto it = ligne.begin(); it != ligne.end(); ++it) colonnes.push_back({{"name", it.key()}});
      e.envoyer(c, {{"topic", c.topic},
                    {"event", "postgres_changes"},
                    {"payload",
                     {{"data",
                       {{"schema", "public"},
                        {"table", table},
                        {"type", "INSERT"},
                        {"eventType", "INSERT"},
                        {"columns", colonnes},
                        {"record", ligne},
                        {"new", ligne},
                        {"errors", nullptr}}},
                      {"ids", json::array({1})}}},
                    {"ref", nullptr}});
    });
  });
}

void TempsReel::fermer_canaux() {
  Etat& e = *etat_;
  asio::post(e.ioc, [&e] {
    e.pour_chaque([&](Connexion& c) {
      if (c.jointe) e.fermer_canal(c, "");
      c.fermer = true;
      c.reveil.cancel();
    });
  });
}

void TempsReel::refuser_jonctions(bool refuser) { etat_->refuser = refuser; }
void TempsReel::rester_muet(bool muet) { etat_->muet = muet; }
void TempsReel::refuser_jetons(bool refuser) { etat_->refuser_jetons = refuser; }
void TempsReel::bloquer_poignees(bool bloquer) { etat_->bloquer = bloquer; }

void TempsReel::erreur_canaux() {
  Etat& e = *etat_;
  asio::post(e.ioc, [&e] {
    e.pour_chaque([&](Connexion& c) {
      if (!c.jointe) return;
      e.envoyer(c, {{"topic", c.topic}, {"event", "phx_error"}, {"payload", json::object()}, {"ref", "1"}});
      e.quitter_canal(c);
    });
  });
}

void TempsReel::envoyer_brut(const std::string& texte) {
  Etat& e = *etat_;
  asio::post(e.ioc, [&e, texte] {
    e.pour_chaque([&](Connexion& c) {
      c.file.push_back(texte);
      c.reveil.cancel();
    });
  });
}

void TempsReel::fermer_connexions() {
  Etat& e = *etat_;
  asio::post(e.ioc, [&e] {
    e.pour_chaque([&](Connexion& c) {
      c.fermer = true;
      c.reveil.cancel();
    });
  });
}

std::size_t TempsReel::canaux_joints() const {
  std::lock_guard l(etat_->verrou);
  return etat_->joints;
}

bool TempsReel::attendre_canaux(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(etat_->verrou);
  return etat_->cv.wait_for(l, limite, [&] { return etat_->joints >= n; });
}

std::vector<nlohmann::json> TempsReel::messages_recus() const {
  std::lock_guard l(etat_->verrou);
  return etat_->recus;
}

}  // namespace vrix::essai::double_service
