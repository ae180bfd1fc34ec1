#pragma once

// What the programs' private Unix-domain sockets share: an owned descriptor,
// a socket's address however long its path, and the user on the other side.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vrix::plateforme::local {

inline std::string erreur_systeme(std::string_view quoi) { return fmt::format("{} : {}", quoi, std::strerror(errno)); }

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

// A socket's address for bind and connect. A path too long for it goes
// through an open handle on its folder, which the address keeps.
struct Adresse {
  sockaddr_un a{};
  Descripteur dossier;

  const sockaddr* brute() const { return reinterpret_cast<const sockaddr*>(&a); }
};

inline std::expected<Adresse, std::string> adresse(const std::filesystem::path& socket) {
  Adresse r;
  r.a.sun_family = AF_UNIX;
  std::string chemin = socket.native();
  if (chemin.size() >= sizeof(r.a.sun_path)) {
    r.dossier = Descripteur(::open(socket.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!r.dossier) return std::unexpected(erreur_systeme("dossier du socket " + socket.parent_path().string()));
    chemin = fmt::format("/proc/self/fd/{}/{}", r.dossier.get(), socket.filename().native());
    if (chemin.size() >= sizeof(r.a.sun_path)) return std::unexpected("chemin de socket trop long : " + socket.string());
  }
  std::memcpy(r.a.sun_path, chemin.c_str(), chemin.size() + 1);
  return r;
}

// The user of the process on the other side, as the kernel tells it.
inline std::optional<uid_t> identite_noyau(int fd) {
  ucred pair{};
  socklen_t taille = sizeof(pair);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &pair, &taille) != 0) return std::nullopt;
  return pair.uid;
}

}  // namespace vrix::plateforme::local
