#pragma once

// A small secure WebSocket client for the service's realtime channel: text
// frames out, text frames in, pings and the server's close answered by the
// client itself.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "base/asio.hpp"

#include <boost/asio/strand.hpp>
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::websocket {

// Why a connection or a read failed; the text never holds the address.
struct Echec {
  std::string texte;
  bool entree_sortie = false;  // socket, name resolution, reset
};

// What one read gives.
struct Texte {
  std::string texte;
};
struct Fin {};  // the stream ended: end of file, or the server's close frame
using Lu = std::variant<Texte, Fin, Echec>;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // TCP, TLS and the upgrade to `adresse` ("wss://host[:port]/path?query"),
  // all within `limite` of the application's clock. The client then runs on
  // `executeur`, a strand its user keeps to.
  static asio::awaitable<std::expected<std::unique_ptr<Client>, Echec>> connecter(
      Appli& app, asio::strand<asio::io_context::executor_type> executeur, std::string adresse,
      std::chrono::seconds limite);

  // One text frame.
  asio::awaitable<std::expected<void, Echec>> envoyer(std::string texte);
  // The next text frame; other frames are skipped. One read at a time, which
  // may run beside one send.
  asio::awaitable<Lu> lire();
  // Drops the connection without a close frame; a pending read ends.
  void couper();

 private:
  struct Interne;
  explicit Client(std::shared_ptr<Interne> i);
  std::shared_ptr<Interne> interne_;
};

}  // namespace vrix::websocket
