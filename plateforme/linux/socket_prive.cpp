#include "plateforme/linux/socket_prive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace vrix::plateforme {

namespace fs = std::filesystem;

std::string erreur_systeme(std::string_view quoi) { return fmt::format("{} : {}", quoi, std::strerror(errno)); }

Resultat<AdresseSocket> adresse_socket(const fs::path& socket) {
  AdresseSocket r;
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

std::optional<uid_t> identite_noyau(int fd) {
  ucred pair{};
  socklen_t taille = sizeof(pair);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &pair, &taille) != 0) return std::nullopt;
  return pair.uid;
}

int attendre_fd(int fd, short evenements, std::chrono::steady_clock::time_point limite) {
  for (;;) {
    const auto reste = std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now()).count());
    pollfd p{fd, evenements, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(reste, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Resultat<Descripteur> ouvrir_verrou_socket(const fs::path& socket) {
  const fs::path chemin = socket.native() + ".verrou";
  Descripteur verrou(::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!verrou) return std::unexpected(erreur_systeme("verrou de l'instance " + chemin.string()));
  return verrou;
}

Resultat<bool> prendre_verrou_socket(int verrou) {
  for (;;) {
    if (::flock(verrou, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(erreur_systeme("verrou de l'instance"));
  }
}

Resultat<Descripteur> ecouter_socket(const fs::path& socket, const AdresseSocket& a) {
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return std::unexpected(erreur_systeme("socket abandonné"));
  Descripteur fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(erreur_systeme("socket"));
  if (::bind(fd.get(), a.brute(), sizeof(a.a)) != 0) return std::unexpected(erreur_systeme("écoute de l'instance"));
  // The folder already keeps others out; the socket itself says so too.
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0)
    return std::unexpected(erreur_systeme("écoute de l'instance"));
  return fd;
}

}  // namespace vrix::plateforme
