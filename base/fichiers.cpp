#include "base/fichiers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

fs::path nom_temporaire(const fs::path& cible) {
  fs::path temporaire = cible;
  temporaire += SUFFIXE_ECRITURE;
  temporaire += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  return temporaire;
}

std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible,
                                                           std::string_view octets) {
  const fs::path temporaire = nom_temporaire(cible);
  // A link planted under the temporary name is never written through.
  int fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(erreur_systeme());
  // Nobody else reuses this name: a failed write takes its file with it.
  auto echec = [fd, &temporaire](std::error_code ec) {
    ::close(fd);
    ::unlink(temporaire.c_str());
    return std::unexpected(ec);
  };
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

std::expected<void, std::error_code> ecrire_atomique(const fs::path& cible,
                                                     std::string_view octets) {
  auto temporaire = ecrire_temporaire(cible, octets);
  if (!temporaire) return std::unexpected(temporaire.error());
  if (::rename(temporaire->c_str(), cible.c_str()) != 0) {
    const auto ec = erreur_systeme();
    ::unlink(temporaire->c_str());
    return std::unexpected(ec);
  }
  // The rename itself must reach the disk.
  return synchroniser_dossier(cible);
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
