#pragma once

// A stand-in of Live with AbletonOSC: its own UDP socket on 127.0.0.1,
// messages built and read by liblo (an independent peer of our codec). It
// answers the probe and the gets, keeps the subscriptions and pushes on them,
// and plays a transport the test drives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logiciels/osc.hpp"

namespace vrix::essai {

class LiveOsc {
 public:
  // `port` 0: an ephemeral one. `d_ailleurs`: every answer leaves from a
  // second socket, another port than the one asked.
  explicit LiveOsc(std::uint16_t port = 0, bool d_ailleurs = false);
  ~LiveOsc();
  LiveOsc(const LiveOsc&) = delete;
  LiveOsc& operator=(const LiveOsc&) = delete;

  std::uint16_t port() const { return port_; }
  ableton::Extremite extremite() const { return {"127.0.0.1", port_}; }

  // The transport; each change is pushed to the matching subscription.
  void jouer();
  void arreter();
  void regler_tempo(float tempo);
  void regler_mesure(std::int32_t numerateur, std::int32_t denominateur);
  void pousser_temps(float temps);
  void regler_position(float temps);
  void poser_reperes(std::vector<std::pair<std::string, float>> reperes);
  void poser_scenes(std::vector<std::string> noms);
  void poser_pistes(std::int32_t nombre);
  void poser_clip(std::int32_t piste, std::int32_t scene, std::string nom, std::string fichier);
  // -1: none.
  void jouer_emplacement(std::int32_t piste, std::int32_t emplacement);
  // Silent: still records, answers nothing.
  void taire(bool silence);

  bool en_lecture() const;
  float position() const;
  // Everything received, in order.
  std::vector<ableton::MessageOsc> recus() const;
  std::vector<std::string> adresses_recues() const;
  void oublier_recus();
  // Blocks (in real time, at most `limite`) until `condition` holds on what was received.
  bool attendre(const std::function<bool(const std::vector<ableton::MessageOsc>&)>& condition,
                std::chrono::milliseconds limite = std::chrono::milliseconds(5000)) const;
  // An unsolicited message from this stand-in's answering socket.
  void envoyer(ableton::Extremite vers, const std::string& adresse, const std::vector<ableton::ArgOsc>& args = {});

 private:
  struct Client {
    std::uint32_t adresse = 0;
    std::uint16_t port = 0;
  };
  void tourner();
  void traiter(const ableton::MessageOsc& m, const Client& de);
  void repondre(const Client& vers, const std::string& adresse, const std::vector<ableton::ArgOsc>& args);
  // To the client of a subscription, when there is one; the lock is held.
  void pousser(const std::string& abonnement, const std::string& adresse, const std::vector<ableton::ArgOsc>& args);
  std::vector<ableton::ArgOsc> valeur_chanson(const std::string& nom) const;

  int fd_ = -1;
  int fd_reponses_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> fin_{false};
  std::thread fil_;

  mutable std::mutex verrou_;
  mutable std::condition_variable changement_;
  std::vector<ableton::MessageOsc> recus_;
  bool silence_ = false;
  std::map<std::string, Client> abonnements_;  // value or "piste:<n>" → client
  bool lecture_ = false;
  float tempo_ = 120;
  std::int32_t numerateur_ = 4;
  std::int32_t denominateur_ = 4;
  float temps_ = 0;
  std::vector<std::pair<std::string, float>> reperes_;
  std::vector<std::string> scenes_;
  std::int32_t pistes_ = 0;
  std::map<std::pair<std::int32_t, std::int32_t>, std::pair<std::string, std::string>> clips_;
  std::map<std::int32_t, std::int32_t> emplacements_;
};

}  // namespace vrix::essai
