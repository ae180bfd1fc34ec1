#pragma once

// The realtime channel of the service double: a secure WebSocket endpoint
// speaking the Phoenix channel protocol (join, heartbeat, token update,
// inserts pushed to joined channels, close, refused joins).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/double/jeton.hpp"

namespace vrix::essai::double_service {

class TempsReel {
 public:
  struct Config {
    std::string certificat_pem;
    std::string cle_pem;
    std::function<bool(std::string_view)> cle_valide;      // the apikey of the address
    std::function<JetonLu(std::string_view)> lire_jeton;   // checks a user's token
  };

  explicit TempsReel(Config config);
  ~TempsReel();
  TempsReel(const TempsReel&) = delete;
  TempsReel& operator=(const TempsReel&) = delete;

  // Listens on 127.0.0.1, on `port` or, for 0, an ephemeral one; returns the
  // port, 0 on failure.
  int demarrer(int port = 0);
  void arreter();

  // Sends an INSERT of `table` to every joined channel subscribed to that
  // table whose filter (`colonne=eq.valeur`, when any) the row matches.
  void pousser(const std::string& table, const nlohmann::json& ligne);
  // Closes every joined channel (phx_close) and then the connection.
  void fermer_canaux();
  // While set, joins are answered with an error reply.
  void refuser_jonctions(bool refuser);

  // While set, heartbeats get no reply.
  void rester_muet(bool muet);
  // While set, a token update is answered with an error reply.
  void refuser_jetons(bool refuser);
  // While set, a connection is accepted and its TLS handshake never answered.
  void bloquer_poignees(bool bloquer);
  // A phx_error to every joined channel.
  void erreur_canaux();
  // One text frame, as it is (not necessarily JSON), to every connection.
  void envoyer_brut(const std::string& texte);
  // A close frame on every connection, without phx_close first.
  void fermer_connexions();

  std::size_t canaux_joints() const;
  // Waits (real time, bounded) until at least `n` channels are joined.
  bool attendre_canaux(std::size_t n, std::chrono::milliseconds limite) const;
  // Every JSON message received from clients, in order.
  std::vector<nlohmann::json> messages_recus() const;

 private:
  struct Etat;
  std::shared_ptr<Etat> etat_;
};

}  // namespace vrix::essai::double_service
