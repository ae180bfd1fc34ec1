#include "plateforme/instance_unique.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plateforme/bureau.hpp"
#include "plateforme/fils.hpp"

namespace vrix::plateforme {

namespace {

constexpr std::size_t MESSAGE_MAX = 1 << 20;

Resultat<sockaddr_un> adresse(const fs::path& socket) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& s = socket.native();
  if (s.size() >= sizeof(a.sun_path)) return std::unexpected("chemin de socket trop long : " + s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

std::string erreur_systeme(std::string_view quoi) {
  return fmt::format("{} : {}", quoi, std::strerror(errno));
}

// Hands the message over; answers false when nobody listens there.
Resultat<bool> remettre(const sockaddr_un& a, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(erreur_systeme("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return false;
    errno = e;
    return std::unexpected(erreur_systeme("connexion à l'instance"));
  }
  std::size_t envoye = 0;
  while (envoye < message.size()) {
    ssize_t n = ::send(fd, message.data() + envoye, message.size() - envoye, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(erreur_systeme("envoi à l'instance"));
    }
    envoye += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The first instance closes once it has taken the message.
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
  return true;
}

}  // namespace

fs::path socket_instance(const fs::path& dossier_donnees) {
  const std::string empreinte = fmt::format("{:016x}", std::hash<std::string>{}(dossier_donnees.string()));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path p = runtime != nullptr && runtime[0] == '/'
                   ? fs::path(runtime) / ("vrix-" + empreinte + ".sock")
                   : dossier_donnees / "instance.sock";
  if (p.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    p = fs::temp_directory_path() / fmt::format("vrix-{}-{}.sock", ::getuid(), empreinte);
  }
  return p;
}

Resultat<std::unique_ptr<InstanceUnique>> InstanceUnique::prendre(const fs::path& socket,
                                                                  const std::vector<std::string>& arguments,
                                                                  const std::string& dossier, Rappel rappel) {
  auto a = adresse(socket);
  if (!a) return std::unexpected(a.error());
  const std::string message = nlohmann::json{{"arguments", arguments}, {"dossier", dossier}}.dump();
  for (int essai = 0; essai < 3; ++essai) {
    auto remis = remettre(*a, message);
    if (!remis) return std::unexpected(remis.error());
    if (*remis) return std::unique_ptr<InstanceUnique>();
    // Nobody listens: a socket file left by a killed instance goes.
    std::error_code ec;
    fs::remove(socket, ec);
    fs::create_directories(socket.parent_path(), ec);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(erreur_systeme("socket"));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) == 0 && ::listen(fd, 8) == 0) {
      return std::unique_ptr<InstanceUnique>(new InstanceUnique(socket, fd, std::move(rappel)));
    }
    int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) {
      errno = e;
      return std::unexpected(erreur_systeme("écoute de l'instance"));
    }
    // Another launch bound it meanwhile: hand the message to that one.
  }
  return std::unexpected("instance unique : socket disputé " + socket.string());
}

InstanceUnique::InstanceUnique(fs::path socket, int fd, Rappel rappel)
    : socket_(std::move(socket)), fd_(fd), rappel_(std::move(rappel)) {
  fil_ = std::thread([this] {
    nommer_fil("vrix-instance");
    ecouter();
  });
}

InstanceUnique::~InstanceUnique() {
  ::shutdown(fd_, SHUT_RDWR);
  if (fil_.joinable()) fil_.join();
  ::close(fd_);
  std::error_code ec;
  fs::remove(socket_, ec);
}

std::optional<InstanceUnique::Message> InstanceUnique::lire_message(std::string_view recu) {
  auto j = nlohmann::json::parse(recu, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto arguments = j.find("arguments");
  auto dossier = j.find("dossier");
  if (arguments == j.end() || !arguments->is_array() || dossier == j.end() || !dossier->is_string()) {
    return std::nullopt;
  }
  Message m;
  for (const auto& x : *arguments) {
    if (!x.is_string()) return std::nullopt;
    m.arguments.push_back(x.get<std::string>());
  }
  m.dossier = dossier->get<std::string>();
  return m;
}

void InstanceUnique::ecouter() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // closed by the destructor
    }
    // Only a process of the same user may hand over a launch.
    ucred pair{};
    socklen_t taille = sizeof(pair);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &pair, &taille) != 0 || pair.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    std::string recu;
    char tampon[4096];
    bool complet = false;
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(client, tampon, sizeof(tampon), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complet = n == 0;
        break;
      }
      recu.append(tampon, static_cast<std::size_t>(n));
      if (recu.size() > MESSAGE_MAX) break;
    }
    if (complet) {
      if (auto m = lire_message(recu)) rappel_(std::move(m->arguments), std::move(m->dossier));
    }
    ::close(client);
  }
}

}  // namespace vrix::plateforme
