/*
 * Plays the peer side of an OSC conversation over UDP on the loopback address, so a test can watch
 * and drive what a client sees. One thread receives datagrams, decodes them with liblo, records
 * them, then answers or changes the simulated transport according to the address. Subscriptions
 * remember which client asked, and later changes, made by the test or by a message, are pushed to
 * that client. The test's calls and the receiving thread share this state under one mutex, which
 * the sending helpers expect to be held already.
 */
#include "tests/live_osc.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <lo/lo_lowlevel.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vrix::essai {

namespace {

using ableton::ArgOsc;
using ableton::Booleen;
using ableton::Entier;
using ableton::MessageOsc;
using ableton::Reel;
using ableton::Rien;
using ableton::Texte;

// Port 0 lets the kernel choose a free port, which port_de reads back. A failed bind closes the
// descriptor before throwing, since no object owns it yet.
int lier(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("le port " + std::to_string(port) + " est pris");
  }
  // 5000 microseconds, so a blocked receive gives up after about 5 ms and tourner gets to look at
  // fin_ again; without it the destructor's join could wait forever on a quiet socket.
  timeval t{0, 5000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return fd;
}

std::uint16_t port_de(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// liblo's reading of a datagram; none when it refuses it.
std::optional<MessageOsc> lire(std::vector<std::uint8_t>& d) {
  int erreur = 0;
  lo_message m = lo_message_deserialise(d.data(), d.size(), &erreur);
  if (!m) return std::nullopt;
  MessageOsc sortie;
  sortie.adresse = lo_get_path(d.data(), static_cast<ssize_t>(d.size()));
  const char* types = lo_message_get_types(m);
  lo_arg** args = lo_message_get_argv(m);
  for (int i = 0; types && types[i]; ++i) {
    switch (types[i]) {
      case 'i': sortie.args.emplace_back(Entier{args[i]->i}); break;
      // The 64-bit integer is narrowed to its low 32 bits: 4294967297 would be read as 1.
      case 'h': sortie.args.emplace_back(Entier{static_cast<std::int32_t>(args[i]->h)}); break;
      case 'f': sortie.args.emplace_back(Reel{args[i]->f}); break;
      case 'd': sortie.args.emplace_back(Reel{static_cast<float>(args[i]->d)}); break;
      case 's': sortie.args.emplace_back(Texte{&args[i]->s}); break;
      case 'T': sortie.args.emplace_back(Booleen{true}); break;
      case 'F': sortie.args.emplace_back(Booleen{false}); break;
      default: sortie.args.emplace_back(Rien{}); break;
    }
  }
  // Strings were copied into `sortie` by the loop, so nothing kept points into the message once it
  // is freed.
  lo_message_free(m);
  return sortie;
}

// Each argument holds a single alternative of the variant, so one of the five tests adds it and
// the order of arguments is kept. Given no buffer, liblo allocates one with malloc, hence the copy
// into the vector and the call to free.
std::vector<std::uint8_t> ecrire(const std::string& adresse, const std::vector<ArgOsc>& args) {
  lo_message m = lo_message_new();
  for (const auto& a : args) {
    if (const auto* e = std::get_if<Entier>(&a)) lo_message_add_int32(m, e->valeur);
    if (const auto* r = std::get_if<Reel>(&a)) lo_message_add_float(m, r->valeur);
    if (const auto* t = std::get_if<Texte>(&a)) lo_message_add_string(m, t->valeur.c_str());
    if (const auto* b = std::get_if<Booleen>(&a)) b->valeur ? lo_message_add_true(m) : lo_message_add_false(m);
    if (std::holds_alternative<Rien>(a)) lo_message_add_nil(m);
  }
  std::size_t taille = 0;
  void* octets = lo_message_serialise(m, adresse.c_str(), nullptr, &taille);
  std::vector<std::uint8_t> d(static_cast<std::uint8_t*>(octets), static_cast<std::uint8_t*>(octets) + taille);
  std::free(octets);
  lo_message_free(m);
  return d;
}

// A missing argument or one that is not a number reads as -1, the same value that stands for no
// slot. A float is cut toward zero: 2.9 gives 2.
std::int32_t entier(const MessageOsc& m, std::size_t i) {
  if (i >= m.args.size()) return -1;
  if (const auto* e = std::get_if<Entier>(&m.args[i])) return e->valeur;
  if (const auto* r = std::get_if<Reel>(&m.args[i])) return static_cast<std::int32_t>(r->valeur);
  return -1;
}

}  // namespace

// The thread starts last because tourner uses both descriptors at once. The port is read back from
// the socket, as `port` may have been 0.
LiveOsc::LiveOsc(std::uint16_t port, bool d_ailleurs) {
  fd_ = lier(port);
  port_ = port_de(fd_);
  fd_reponses_ = d_ailleurs ? lier(0) : fd_;
  fil_ = std::thread([this] { tourner(); });
}

// The thread must have ended before the sockets close, or it could still receive on a closed
// descriptor. When answers share the receiving socket, it is closed once.
LiveOsc::~LiveOsc() {
  fin_ = true;
  fil_.join();
  if (fd_reponses_ != fd_) ::close(fd_reponses_);
  ::close(fd_);
}

void LiveOsc::tourner() {
  // Larger than any UDP payload over IPv4, so a datagram is not cut short.
  std::vector<std::uint8_t> tampon(65536);
  while (!fin_) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    const auto recu = ::recvfrom(fd_, tampon.data(), tampon.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
    // A timeout lands here too, and the loop condition is then tested again.
    if (recu < 0) continue;
    // Trimmed to the bytes received, because lire takes the vector's size as the datagram's
    // length.
    std::vector<std::uint8_t> d(tampon.begin(), tampon.begin() + recu);
    const auto m = lire(d);
    if (!m) continue;
    traiter(*m, Client{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)});
  }
}

// The caller holds the lock, since silence_ is read here. Client keeps address and port in host
// order, so they are converted back for the socket.
void LiveOsc::repondre(const Client& vers, const std::string& adresse, const std::vector<ArgOsc>& args) {
  if (silence_) return;
  const auto d = ecrire(adresse, args);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(vers.port);
  a.sin_addr.s_addr = htonl(vers.adresse);
  ::sendto(fd_reponses_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

void LiveOsc::envoyer(ableton::Extremite vers, const std::string& adresse, const std::vector<ArgOsc>& args) {
  in_addr ip{};
  inet_pton(AF_INET, std::string(vers.hote).c_str(), &ip);
  std::lock_guard l(verrou_);
  // Silence is lifted for this one message and put back afterwards; the lock held throughout keeps
  // the receiving thread from answering in between.
  const bool silence = std::exchange(silence_, false);
  repondre(Client{ntohl(ip.s_addr), vers.port}, adresse, args);
  silence_ = silence;
}

void LiveOsc::pousser(const std::string& abonnement, const std::string& adresse, const std::vector<ArgOsc>& args) {
  if (auto it = abonnements_.find(abonnement); it != abonnements_.end()) repondre(it->second, adresse, args);
}

// An unknown name gives an empty list, and the get is still answered, without arguments. Cue
// points are flattened into name and time pairs: {"A", 0} and {"B", 16} become "A", 0.0, "B",
// 16.0.
std::vector<ArgOsc> LiveOsc::valeur_chanson(const std::string& nom) const {
  if (nom == "is_playing") return {Entier{lecture_ ? 1 : 0}};
  if (nom == "tempo") return {Reel{tempo_}};
  if (nom == "signature_numerator") return {Entier{numerateur_}};
  if (nom == "signature_denominator") return {Entier{denominateur_}};
  if (nom == "current_song_time") return {Reel{temps_}};
  if (nom == "num_tracks") return {Entier{pistes_}};
  if (nom == "num_scenes") return {Entier{static_cast<std::int32_t>(scenes_.size())}};
  if (nom == "cue_points") {
    std::vector<ArgOsc> args;
    for (const auto& [n, t] : reperes_) {
      args.emplace_back(Texte{n});
      args.emplace_back(Reel{t});
    }
    return args;
  }
  return {};
}

void LiveOsc::traiter(const MessageOsc& m, const Client& de) {
  std::lock_guard l(verrou_);
  recus_.push_back(m);
  // Waiters are notified early but need the lock to test their condition, so they see the message
  // only once it has been fully handled and answered.
  changement_.notify_all();
  const std::string& a = m.adresse;
  const std::string ecoute = "/live/song/start_listen/";
  const std::string lecture = "/live/song/get/";
  if (a == "/live/test") {
    repondre(de, a, {Texte{"ok"}});
  } else if (a.starts_with(ecoute)) {
    const std::string nom = a.substr(ecoute.size());
    // One client per name: a later subscription replaces the earlier one.
    abonnements_[nom] = de;
    // A new subscriber gets the current value at once, under the get address; "beat" has no stored
    // value to give and waits for pousser_temps.
    if (nom != "beat") repondre(de, lecture + nom, valeur_chanson(nom));
  } else if (a.starts_with(lecture)) {
    repondre(de, a, valeur_chanson(a.substr(lecture.size())));
  } else if (a == "/live/track/start_listen/playing_slot_index") {
    const auto piste = entier(m, 0);
    abonnements_["piste:" + std::to_string(piste)] = de;
    const auto it = emplacements_.find(piste);
    repondre(de, "/live/track/get/playing_slot_index", {Entier{piste}, Entier{it == emplacements_.end() ? -1 : it->second}});
  } else if (a == "/live/scene/get/name") {
    const auto i = entier(m, 0);
    // An index out of range is still answered, with the index echoed and an empty name.
    const bool connue = i >= 0 && static_cast<std::size_t>(i) < scenes_.size();
    repondre(de, a, {Entier{i}, Texte{connue ? scenes_[static_cast<std::size_t>(i)] : std::string()}});
  } else if (a == "/live/clip/get/name" || a == "/live/clip/get/file_path") {
    const auto piste = entier(m, 0);
    const auto scene = entier(m, 1);
    const auto it = clips_.find({piste, scene});
    std::string valeur;
    if (it != clips_.end()) valeur = a == "/live/clip/get/name" ? it->second.first : it->second.second;
    repondre(de, a, {Entier{piste}, Entier{scene}, Texte{valeur}});
  } else if (a == "/live/song/continue_playing" || a == "/live/song/stop_playing") {
    lecture_ = a == "/live/song/continue_playing";
    pousser("is_playing", "/live/song/get/is_playing", valeur_chanson("is_playing"));
  } else if (a == "/live/song/set/current_song_time") {
    if (!m.args.empty()) {
      if (const auto* r = std::get_if<Reel>(&m.args[0])) temps_ = r->valeur;
    }
  } else if (a == "/live/scene/fire") {
    const auto scene = entier(m, 0);
    // Only tracks with a clip in this scene change slot; the others keep theirs. With clips at (0,
    // 1) and (2, 1), firing scene 1 moves tracks 0 and 2. The transport starts even if no clip
    // matched.
    for (const auto& [cle, clip] : clips_) {
      if (cle.second != scene) continue;
      emplacements_[cle.first] = scene;
      pousser("piste:" + std::to_string(cle.first), "/live/track/get/playing_slot_index", {Entier{cle.first}, Entier{scene}});
    }
    lecture_ = true;
    pousser("is_playing", "/live/song/get/is_playing", valeur_chanson("is_playing"));
  }
}

void LiveOsc::jouer() {
  std::lock_guard l(verrou_);
  lecture_ = true;
  pousser("is_playing", "/live/song/get/is_playing", valeur_chanson("is_playing"));
}

void LiveOsc::arreter() {
  std::lock_guard l(verrou_);
  lecture_ = false;
  pousser("is_playing", "/live/song/get/is_playing", valeur_chanson("is_playing"));
}

void LiveOsc::regler_tempo(float tempo) {
  std::lock_guard l(verrou_);
  tempo_ = tempo;
  pousser("tempo", "/live/song/get/tempo", valeur_chanson("tempo"));
}

// Both halves are stored before either is pushed, as two separate messages that each need their
// own subscription.
void LiveOsc::regler_mesure(std::int32_t numerateur, std::int32_t denominateur) {
  std::lock_guard l(verrou_);
  numerateur_ = numerateur;
  denominateur_ = denominateur;
  pousser("signature_numerator", "/live/song/get/signature_numerator", valeur_chanson("signature_numerator"));
  pousser("signature_denominator", "/live/song/get/signature_denominator", valeur_chanson("signature_denominator"));
}

// The push carries the whole beat while the exact position is kept: 7.75 sends 7 and position()
// returns 7.75.
void LiveOsc::pousser_temps(float temps) {
  std::lock_guard l(verrou_);
  temps_ = temps;
  pousser("beat", "/live/song/get/beat", {Entier{static_cast<std::int32_t>(temps)}});
}

// Moves the position without telling subscribers, unlike pousser_temps; a client learns it by
// asking for current_song_time.
void LiveOsc::regler_position(float temps) {
  std::lock_guard l(verrou_);
  temps_ = temps;
}

void LiveOsc::poser_reperes(std::vector<std::pair<std::string, float>> reperes) {
  std::lock_guard l(verrou_);
  reperes_ = std::move(reperes);
}

void LiveOsc::poser_scenes(std::vector<std::string> noms) {
  std::lock_guard l(verrou_);
  scenes_ = std::move(noms);
}

void LiveOsc::poser_pistes(std::int32_t nombre) {
  std::lock_guard l(verrou_);
  pistes_ = nombre;
}

void LiveOsc::poser_clip(std::int32_t piste, std::int32_t scene, std::string nom, std::string fichier) {
  std::lock_guard l(verrou_);
  clips_[{piste, scene}] = {std::move(nom), std::move(fichier)};
}

// The slot is taken as given, without checking that a clip was placed there.
void LiveOsc::jouer_emplacement(std::int32_t piste, std::int32_t emplacement) {
  std::lock_guard l(verrou_);
  emplacements_[piste] = emplacement;
  pousser("piste:" + std::to_string(piste), "/live/track/get/playing_slot_index", {Entier{piste}, Entier{emplacement}});
}

void LiveOsc::taire(bool silence) {
  std::lock_guard l(verrou_);
  silence_ = silence;
}

bool LiveOsc::en_lecture() const {
  std::lock_guard l(verrou_);
  return lecture_;
}

float LiveOsc::position() const {
  std::lock_guard l(verrou_);
  return temps_;
}

std::vector<MessageOsc> LiveOsc::recus() const {
  std::lock_guard l(verrou_);
  return recus_;
}

std::vector<std::string> LiveOsc::adresses_recues() const {
  std::lock_guard l(verrou_);
  std::vector<std::string> adresses;
  for (const auto& m : recus_) adresses.push_back(m.adresse);
  return adresses;
}

void LiveOsc::oublier_recus() {
  std::lock_guard l(verrou_);
  recus_.clear();
}

// The condition runs with the lock held, so it must look only at the list it is given: calling
// recus() or another locking method from it would deadlock. It is tested before any wait, so
// messages already received count, and the result is false if it still fails at the limit.
bool LiveOsc::attendre(const std::function<bool(const std::vector<MessageOsc>&)>& condition,
                       std::chrono::milliseconds limite) const {
  std::unique_lock l(verrou_);
  return changement_.wait_for(l, limite, [&] { return condition(recus_); });
}

}  // namespace vrix::essai
