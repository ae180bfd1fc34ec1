#pragma once

// A private Unix-domain socket of this user: its address, the lock that tells
// a live listener from a socket file left by a killed one, and the peer's user.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/resultat.hpp"

namespace vrix::plateforme {

class Descripteur {
 public:
  explicit Descripteur(int fd = -1) : fd_(fd) {}
  Descripteur(Descripteur&& autre) noexcept : fd_(std::exchange(autre.fd_, -1)) {}
  Descripteur& operator=(Descripteur&& autre) noexcept {
    if (this != &autre) {
      fermer();
      fd_ = std::exchange(autre.fd_, -1);
    }
    return *this;
  }
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  ~Descripteur() { fermer(); }
  int get() const { return fd_; }
  int lacher() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void fermer() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// "<quoi> : <the system's reason>" for the last failed call.
std::string erreur_systeme(std::string_view quoi);

// A socket's address for bind and connect. A path too long for it goes
// through an open handle on its folder, which the address keeps.
struct AdresseSocket {
  sockaddr_un a{};
  Descripteur dossier;

  const sockaddr* brute() const { return reinterpret_cast<const sockaddr*>(&a); }
};
Resultat<AdresseSocket> adresse_socket(const std::filesystem::path& socket);

// The user of the process on the other side, as the kernel tells it.
std::optional<uid_t> identite_noyau(int fd);

// Waits for `evenements` on `fd` until `limite`: above 0 ready, 0 the time is out.
int attendre_fd(int fd, short evenements, std::chrono::steady_clock::time_point limite);

// The lock file beside the socket, held by the listener for its whole life.
Resultat<Descripteur> ouvrir_verrou_socket(const std::filesystem::path& socket);
// Takes the lock without waiting: false when a listener holds it.
Resultat<bool> prendre_verrou_socket(int verrou);

// Under the lock nobody listens: a socket file left by a killed listener
// goes, and a new one (0600) listens in its place, non-blocking.
Resultat<Descripteur> ecouter_socket(const std::filesystem::path& socket, const AdresseSocket& a);

}  // namespace vrix::plateforme
