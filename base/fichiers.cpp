#include "base/fichiers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace vrix::fichiers {

namespace {

std::error_code erreur_systeme() { return {errno, std::system_category()}; }

// Flush to permanent storage, retrying while interrupted.
bool forcer(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The writer's process in a temporary name's tail "<pid>.<tid>"; none when
// the tail is not that.
std::optional<pid_t> processus_du_temporaire(std::string_view queue) {
  const auto point = queue.find('.');
  if (point == std::string_view::npos || point == 0 || point + 1 == queue.size()) return std::nullopt;
  for (char c : queue) {
    if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
  }
  if (queue.find('.', point + 1) != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  auto [fin, ec] = std::from_chars(queue.data(), queue.data() + point, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Only a process known gone: one of another user still answers EPERM, and
// this process's own threads may be writing now.
bool processus_disparu(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// `queue(nom)` answers the tail after "<target>.ecriture." for a temporary
// file of a target the caller sweeps.
template <class Queue>
void balayer(const fs::path& dossier, Queue queue) {
  std::error_code ec;
  for (fs::directory_iterator it(dossier.empty() ? fs::path(".") : dossier, ec), fin; !ec && it != fin;
       it.increment(ec)) {
    const std::string nom = it->path().filename().string();
    const std::optional<std::string_view> q = queue(std::string_view(nom));
    if (!q) continue;
    if (auto pid = processus_du_temporaire(*q); pid && processus_disparu(*pid)) ::unlink(it->path().c_str());
  }
}

std::string marque_ecriture() { return std::string(SUFFIXE_ECRITURE) + "."; }

std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible, std::string_view octets,
                                                           bool prive) {
  balayer_temporaires(cible);
  const fs::path temporaire = nom_temporaire(cible);
  int fd = -1;
  if (prive) {
    // A file of that name is this thread's own leftover, or was put there: never reused.
    if (::unlink(temporaire.c_str()) != 0 && errno != ENOENT) return std::unexpected(erreur_systeme());
    fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    // A link planted under the temporary name is never written through.
    fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  if (fd < 0) return std::unexpected(erreur_systeme());
  // Nobody else reuses this name: a failed write takes its file with it.
  auto echec = [fd, &temporaire](std::error_code ec) {
    ::close(fd);
    ::unlink(temporaire.c_str());
    return std::unexpected(ec);
  };
  // The umask may have widened nothing, but a mode is only trusted once set.
  if (prive && ::fchmod(fd, 0600) != 0) return echec(erreur_systeme());
  std::size_t ecrit = 0;
  while (ecrit < octets.size()) {
    ssize_t n = ::write(fd, octets.data() + ecrit, octets.size() - ecrit);
    if (n < 0) {
      if (errno == EINTR) continue;
      return echec(erreur_systeme());
    }
    if (n == 0) return echec(std::make_error_code(std::errc::io_error));
    ecrit += static_cast<std::size_t>(n);
  }
  if (!forcer(fd)) return echec(erreur_systeme());
  if (::close(fd) != 0) {
    const auto ec = erreur_systeme();
    ::unlink(temporaire.c_str());
    return std::unexpected(ec);
  }
  return temporaire;
}

std::expected<void, std::error_code> remplacer(const fs::path& cible, std::string_view octets, bool prive) {
  auto temporaire = ecrire_temporaire(cible, octets, prive);
  if (!temporaire) return std::unexpected(temporaire.error());
  if (::rename(temporaire->c_str(), cible.c_str()) != 0) {
    const auto ec = erreur_systeme();
    ::unlink(temporaire->c_str());
    return std::unexpected(ec);
  }
  // The rename itself must reach the disk.
  return synchroniser_dossier(cible);
}

}  // namespace

void balayer_temporaires(const fs::path& cible) {
  const std::string prefixe = cible.filename().string() + marque_ecriture();
  balayer(cible.parent_path(), [&prefixe](std::string_view nom) -> std::optional<std::string_view> {
    if (!nom.starts_with(prefixe)) return std::nullopt;
    return nom.substr(prefixe.size());
  });
}

void balayer_dossier(const fs::path& dossier) {
  const std::string marque = marque_ecriture();
  balayer(dossier, [&marque](std::string_view nom) -> std::optional<std::string_view> {
    const auto position = nom.rfind(marque);
    if (position == std::string_view::npos || position == 0) return std::nullopt;
    return nom.substr(position + marque.size());
  });
}

fs::path nom_temporaire(const fs::path& cible) {
  fs::path temporaire = cible;
  temporaire += SUFFIXE_ECRITURE;
  temporaire += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  return temporaire;
}

std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible,
                                                           std::string_view octets) {
  return ecrire_temporaire(cible, octets, false);
}

std::expected<void, std::error_code> ecrire_atomique(const fs::path& cible,
                                                     std::string_view octets) {
  return remplacer(cible, octets, false);
}

std::expected<void, std::error_code> ecrire_atomique_prive(const fs::path& cible,
                                                           std::string_view octets) {
  return remplacer(cible, octets, true);
}

std::expected<void, std::error_code> synchroniser_dossier(const fs::path& cible) {
  fs::path parent = cible.parent_path();
  return synchroniser(parent.empty() ? fs::path(".") : parent);
}

std::expected<void, std::error_code> synchroniser(const fs::path& chemin) {
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(erreur_systeme());
  bool ok = forcer(fd);
  std::error_code ec = ok ? std::error_code{} : erreur_systeme();
  ::close(fd);
  if (!ok) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> synchroniser_systeme(const fs::path& chemin) {
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(erreur_systeme());
  int r = 0;
  while ((r = ::syncfs(fd)) != 0 && errno == EINTR) {
  }
  std::error_code ec = r == 0 ? std::error_code{} : erreur_systeme();
  ::close(fd);
  if (r != 0) return std::unexpected(ec);
  return {};
}

std::optional<std::string> lire_tout(const fs::path& chemin) {
  auto contenu = lire_entier(chemin);
  if (!contenu) return std::nullopt;
  return std::move(*contenu);
}

std::expected<std::string, std::error_code> lire_entier(const fs::path& chemin) {
  int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(erreur_systeme());
  std::string contenu;
  struct stat etat {};
  if (::fstat(fd, &etat) == 0 && etat.st_size > 0) contenu.reserve(static_cast<std::size_t>(etat.st_size));
  char tampon[65536];
  for (;;) {
    ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = erreur_systeme();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    contenu.append(tampon, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contenu;
}

}  // namespace vrix::fichiers
