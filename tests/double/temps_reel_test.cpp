#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/double/asio_beast.hpp"
#include "tests/double/double_en_marche.hpp"

namespace vrix::essai::double_service {
namespace {

using nlohmann::json;

// A client of the realtime channel as the application opens it: wss to the
// project's host, mapped to the double's second port, trusting the test authority.
class ClientCanal {
 public:
  ClientCanal(const DoubleService& d, const std::string& cle) : ctx_(ssl::context::tls_client), ws_(ioc_, ctx_) {
    ctx_.load_verify_file(d.ac().string());
    ctx_.set_verify_mode(ssl::verify_peer);
    std::string hote = d.hote_rest();
    auto& couche = beast::get_lowest_layer(ws_);
    couche.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(d.port_wss())));
    // No test may wait for ever on a silent server.
    timeval limite{10, 0};
    ::setsockopt(couche.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), hote.c_str());
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(hote));
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.handshake(hote, "/realtime/v1/websocket?apikey=" + cle + "&vsn=1.0.0");
  }

  void envoyer(const json& m) {
    ws_.text(true);
    ws_.write(asio::buffer(m.dump()));
  }

  // The next text message, or the error that ended the stream.
  json lire(boost::system::error_code& ec) {
    beast::flat_buffer b;
    ws_.read(b, ec);
    if (ec) return nullptr;
    return json::parse(beast::buffers_to_string(b.data()), nullptr, false);
  }
  json lire() {
    boost::system::error_code ec;
    json m = lire(ec);
    EXPECT_FALSE(ec) << ec.message();
    return m;
  }
  // The next message of an event, skipping the others (system messages …).
  json attendre(const std::string& event) {
    for (int i = 0; i < 20; ++i) {
      json m = lire();
      if (m.is_null() || m.value("event", "") == event) return m;
    }
    return nullptr;
  }

  void rejoindre(const std::string& jeton, const std::string& utilisateur) {
    envoyer({{"topic", "realtime:bureau"},
             {"event", "phx_join"},
             {"payload",
              {{"config",
                {{"postgres_changes",
                  json::array({{{"event", "INSERT"},
                                {"schema", "public"},
                                {"table", "notifications"},
                                {"filter", "user_id=eq." + utilisateur}}})}}},
               {"access_token", jeton}}},
             {"ref", "1"}});
  }

 private:
  asio::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
};

class CanalTempsReel : public DoubleEnMarche {
 protected:
  Utilisateur ana{"3c1d2e4f-2222-4b7a-8d9e-0f1a2b3c4d5e", "ana@exemple.test"};
};

TEST_F(CanalTempsReel, CanalJointRecoitLesNotificationsInsereesDeSonUtilisateur) {
  ClientCanal c(*d, d->cle_anon());
  c.rejoindre(d->jeton(ana), ana.id);
  json reponse = c.attendre("phx_reply");
  EXPECT_EQ(reponse["ref"], "1");
  EXPECT_EQ(reponse["payload"]["status"], "ok");
  ASSERT_TRUE(d->attendre_canaux(1, std::chrono::seconds(10)));

  // Another user's row is not sent; this user's row is, inserted through the tables.
  d->ajouter("notifications", json::array({{{"id", "n0"}, {"user_id", "quelqu'un"}, {"title", "Pas pour toi"}},
                                           {{"id", "n1"}, {"user_id", ana.id}, {"title", "Nouveau mix"}}}));
  json n = c.attendre("postgres_changes");
  EXPECT_EQ(n["topic"], "realtime:bureau");
  EXPECT_EQ(n["payload"]["data"]["type"], "INSERT");
  EXPECT_EQ(n["payload"]["data"]["record"]["id"], "n1");
  EXPECT_EQ(n["payload"]["data"]["record"]["title"], "Nouveau mix");
  EXPECT_EQ(d->base().lire("notifications").size(), 2u);

  c.envoyer({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "2"}});
  json battement = c.attendre("phx_reply");
  EXPECT_EQ(battement["topic"], "phoenix");
  EXPECT_EQ(battement["ref"], "2");
  EXPECT_EQ(battement["payload"]["status"], "ok");

  c.envoyer({{"topic", "realtime:bureau"}, {"event", "access_token"}, {"payload", {{"access_token", d->jeton(ana, 7200)}}}, {"ref", "3"}});
  json jeton = c.attendre("phx_reply");
  EXPECT_EQ(jeton["ref"], "3");
  EXPECT_EQ(jeton["payload"]["status"], "ok");

  d->fermer_canaux();
  EXPECT_EQ(c.attendre("phx_close")["topic"], "realtime:bureau");
  boost::system::error_code ec;
  c.lire(ec);
  EXPECT_EQ(ec, websocket::error::closed);

  auto recus = d->messages_temps_reel();
  ASSERT_EQ(recus.size(), 3u);
  EXPECT_EQ(recus[0]["event"], "phx_join");
  EXPECT_EQ(recus[1]["event"], "heartbeat");
  EXPECT_EQ(recus[2]["event"], "access_token");
}

TEST_F(CanalTempsReel, JonctionsRefuseesPourMauvaisJetonOuSurDemande) {
  ClientCanal c(*d, d->cle_anon());
  std::string court = d->jeton(ana, 10);
  d->avancer(10);
  c.rejoindre(court, ana.id);
  json expire = c.attendre("phx_reply");
  EXPECT_EQ(expire["payload"]["status"], "error");
  EXPECT_EQ(d->canaux_joints(), 0u);

  d->refuser_jonctions(true);
  c.rejoindre(d->jeton(ana), ana.id);
  EXPECT_EQ(c.attendre("phx_reply")["payload"]["status"], "error");
  d->refuser_jonctions(false);
  c.rejoindre(d->jeton(ana), ana.id);
  EXPECT_EQ(c.attendre("phx_reply")["payload"]["status"], "ok");

  // A token that runs out closes the channel at the next heartbeat.
  d->avancer(3600);
  c.envoyer({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "2"}});
  EXPECT_EQ(c.attendre("phx_close")["topic"], "realtime:bureau");
}

TEST_F(CanalTempsReel, MauvaiseCleOuClientSansConfianceNOuvreJamais) {
  EXPECT_THROW(ClientCanal(*d, "mauvaise-cle"), boost::system::system_error);

  // Another authority: the TLS handshake fails.
  Options o;
  o.dossier_certificats = racine / "autre";
  DoubleService autre(o);
  ASSERT_TRUE(autre.demarrer());
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(autre.ac().string());
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<tcp::socket> flux(ioc, ctx);
  flux.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(d->port_wss())));
  boost::system::error_code ec;
  flux.handshake(ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace vrix::essai::double_service
