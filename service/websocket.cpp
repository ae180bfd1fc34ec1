// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Boost 1.74's Asio needs <utility> first on g++ 12.
#include <utility>

#include <atomic>
#include <optional>
#include <string_view>

// Asio's scheduler, once inlined in our code, trips g++ 12's null-dereference
// analysis on its own internals; the warning is reported at those internals,
// so it is switched off for them alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "base/asio.hpp"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

#include "noyau/appli.hpp"
#include "service/websocket.hpp"

namespace vrix::websocket {

namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Brin = asio::strand<asio::io_context::executor_type>;
using Flux = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;


struct Adresse {
  std::string hote;
  std::string port = "443";
  std::string cible;
};

std::optional<Adresse> decouper(std::string_view adresse) {
  constexpr std::string_view SCHEMA = "wss://";
  if (!adresse.starts_with(SCHEMA)) return std::nullopt;
  adresse.remove_prefix(SCHEMA.size());
  const auto barre = adresse.find_first_of("/?");
  Adresse a;
  std::string_view autorite = adresse.substr(0, barre);
  a.cible = barre == std::string_view::npos ? "/" : std::string(adresse.substr(barre));
  // An HTTP request target must start with a slash, even when the address goes straight to its
  // query.
  if (a.cible.starts_with('?')) a.cible.insert(0, "/");
  if (const auto dp = autorite.rfind(':'); dp != std::string_view::npos) {
    a.port = std::string(autorite.substr(dp + 1));
    autorite = autorite.substr(0, dp);
  }
  a.hote = std::string(autorite);
  // Catches a colon with nothing after it, which would have replaced the default port with an
  // empty one.
  if (a.hote.empty() || a.port.empty()) return std::nullopt;
  return a;
}

// Socket, name resolution, end of file, reset: the network's failures, not
// the peer's refusal or a certificate's.
bool entree_sortie(const beast::error_code& ec) {
  // A refused connection is in the system category and gives true; a failed certificate check is
  // in the TLS one and gives false. Beast's timeout has a category of its own, hence the separate
  // test.
  const auto& c = ec.category();
  return c == asio::error::get_system_category() || c == asio::error::get_netdb_category() ||
         c == asio::error::get_addrinfo_category() || c == asio::error::get_misc_category() ||
         ec == beast::error::timeout;
}

Echec echec(const beast::error_code& ec) { return {ec.message(), entree_sortie(ec)}; }

}  // namespace

// Held by shared pointer because the client, the time-limit waiter and running reads or writes
// each need the stream, and any of them may finish last.
struct Client::Interne {
  explicit Interne(Brin ex, ssl::context& ctx) : flux(ex, ctx) {}
  Flux flux;
  beast::flat_buffer tampon;
};

Client::Client(std::shared_ptr<Interne> i) : interne_(std::move(i)) {}
// Running operations keep the stream alive on their own, so closing the socket here is what makes
// them end.
Client::~Client() { couper(); }

// Goes through name lookup, TCP, TLS and the WebSocket handshake under a single limit, and returns
// failures as `Echec`. `app` must outlive the limit: the waiter keeps a reference to it even after
// a success.
asio::awaitable<std::expected<std::unique_ptr<Client>, Echec>> Client::connecter(Appli& app, Brin ex,
                                                                                 std::string adresse,
                                                                                 std::chrono::seconds limite) {
  auto a = decouper(adresse);
  if (!a) co_return std::unexpected(Echec{"adresse non prise en charge", false});

  // The roots are files: read them off the runtime's workers. One context
  // per application, built once.
  struct Contexte {
    std::shared_ptr<ssl::context> ctx;
    std::optional<std::string> erreur;
  };
  auto contexte = co_await app.bloquant([&app]() -> Contexte {
    return app.etat_ou_nouveau<Contexte>().avec([&app](Contexte& c) {
      // A failure is kept as well as a success: later connections get the same error without
      // reading the files again.
      if (c.ctx || c.erreur) return c;
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      ctx->set_default_verify_paths(ec);
#ifdef VRIX_TEST_SETTINGS
      if (!ec && app.reglages().ac_essai) ctx->load_verify_file(app.reglages().ac_essai->string(), ec);
#endif
      if (ec) {
        c.erreur = "autorités de certification illisibles : " + ec.message();
      } else {
        // Streams made from this context inherit the mode; without it a bad certificate would not
        // stop the handshake.
        ctx->set_verify_mode(ssl::verify_peer);
        c.ctx = std::move(ctx);
      }
      return c;
    });
  });
  if (contexte.erreur) co_return std::unexpected(Echec{*contexte.erreur, false});

  std::string vers_hote = a->hote;
  std::string vers_port = a->port;
#ifdef VRIX_TEST_SETTINGS
  for (const auto& h : app.reglages().hotes) {
    // The port is part of the key even when the address left it out: "hote" is looked up as
    // "hote:443". Only the TCP destination changes; `a` keeps the requested name.
    if (!h.websocket || h.demande != a->hote + ":" + a->port) continue;
    const auto dp = h.vers.rfind(':');
    if (dp == std::string::npos) continue;
    vers_hote = h.vers.substr(0, dp);
    vers_port = h.vers.substr(dp + 1);
  }
#endif

  auto interne = std::make_shared<Interne>(ex, *contexte.ctx);
  auto ctx = contexte.ctx;  // outlives the stream: held by the waiter below

  // The limit on the app's clock: past it the socket is closed under the
  // pending step, which then fails.
  struct Garde {
    // `fini` tells the waiter to leave the socket alone; `depasse` tells the connection that the
    // waiter closed it.
    std::atomic<bool> fini{false};
    std::atomic<bool> depasse{false};
  };
  auto garde = std::make_shared<Garde>();
  {
    Appli& ap = app;
    auto g = garde;
    auto i = interne;
    auto brin = ex;
    const auto l = limite;
    asio::co_spawn(brin, [&ap, g, i, brin, l, ctx]() -> asio::awaitable<void> {
      co_await ap.horloge().attendre(l);
      // The clock may resume elsewhere: return to the strand before touching the flags and the
      // socket.
      co_await asio::post(brin, asio::use_awaitable);
      // The waiter is not cancelled on success; it sleeps out the limit, then leaves here without
      // closing a connection in use.
      if (g->fini) co_return;
      g->depasse = true;
      beast::error_code ignore;
      beast::get_lowest_layer(i->flux).socket().close(ignore);
    }, asio::detached);
  }
  co_await asio::post(ex, asio::use_awaitable);
  // Ends the attempt on failure. When the limit has passed, its message replaces `ec`, which would
  // only tell of the closed socket: with a limit of 10, "pas de réponse en 10 secondes", marked as
  // a network failure.
  const auto conclure = [&](const beast::error_code& ec) -> Echec {
    garde->fini = true;
    if (garde->depasse) return {"pas de réponse en " + std::to_string(limite.count()) + " secondes", true};
    return echec(ec);
  };

  tcp::resolver resolveur(ex);
  beast::error_code e1, e2, e3, e4;
  auto points = co_await resolveur.async_resolve(vers_hote, vers_port, asio::redirect_error(asio::use_awaitable, e1));
  if (e1) co_return std::unexpected(conclure(e1));
  // Closing the socket does not interrupt a name lookup, and the connect below would open it
  // again, so a limit passed meanwhile must be caught here.
  if (garde->depasse) co_return std::unexpected(conclure(asio::error::timed_out));
  auto& couche = beast::get_lowest_layer(interne->flux);
  co_await couche.async_connect(points, asio::redirect_error(asio::use_awaitable, e2));
  if (e2) co_return std::unexpected(conclure(e2));
  // The certificate's name and SNI stay the real host's.
  auto& tls = interne->flux.next_layer();
  // Must come before the handshake, whose first message carries this name. Returns 0 on failure,
  // with the reason in OpenSSL's error queue.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), a->hote.c_str())) {
    co_return std::unexpected(conclure(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                         asio::error::get_ssl_category())));
  }
  tls.set_verify_callback(ssl::host_name_verification(a->hote));
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, e3));
  if (e3) co_return std::unexpected(conclure(e3));
  // The Host header leaves out the default port: "hote" for 443, "hote:8443" otherwise.
  const std::string hote_entete = a->port == "443" ? a->hote : a->hote + ":" + a->port;
  co_await interne->flux.async_handshake(hote_entete, a->cible, asio::redirect_error(asio::use_awaitable, e4));
  if (e4) co_return std::unexpected(conclure(e4));
  garde->fini = true;
  // The waiter may have closed the socket just as the last step succeeded; such a stream must not
  // be handed out.
  if (garde->depasse) co_return std::unexpected(conclure(asio::error::timed_out));
  // Messages sent from here on are marked as text, not binary.
  interne->flux.text(true);
  co_return std::unique_ptr<Client>(new Client(std::move(interne)));
}

// `texte` is taken by value so that the bytes live in the coroutine until the write ends. Beast
// allows one write at a time: await one call before starting the next.
asio::awaitable<std::expected<void, Echec>> Client::envoyer(std::string texte) {
  auto i = interne_;
  beast::error_code ec;
  co_await i->flux.async_write(asio::buffer(texte), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(echec(ec));
  co_return std::expected<void, Echec>{};
}

asio::awaitable<Lu> Client::lire() {
  // Keeps the stream alive if the client is destroyed during the read.
  auto i = interne_;
  for (;;) {
    // `async_read` appends, so the previous message must go first, including a binary one skipped
    // below.
    i->tampon.clear();
    beast::error_code ec;
    co_await i->flux.async_read(i->tampon, asio::redirect_error(asio::use_awaitable, ec));
    // A connection cut without a closing handshake counts as a normal end too, not as a failure.
    if (ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return Fin{};
    }
    if (ec) co_return echec(ec);
    // Binary messages are dropped and the wait goes on.
    if (!i->flux.got_text()) continue;
    co_return Texte{beast::buffers_to_string(i->tampon.data())};
  }
}

// Closes the TCP socket at once, with no WebSocket or TLS farewell; pending operations then fail.
// Calling it again does no harm.
void Client::couper() {
  if (!interne_) return;
  beast::error_code ignore;
  beast::get_lowest_layer(interne_->flux).socket().close(ignore);
}

}  // namespace vrix::websocket
