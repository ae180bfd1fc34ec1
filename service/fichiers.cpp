#include "service/fichiers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"

namespace vrix::fichiers {

namespace {

std::error_code erreur_systeme() { return {errno, std::system_category()}; }

// Flush to permanent storage, retrying while interrupted.
bool synchroniser(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> chemin(Appli& app, std::string_view nom) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dossier, ec);
  if (ec || !fs::is_directory(*dossier, ec)) return std::nullopt;
  return *dossier / fs::path(std::string(nom));
}

fs::path nom_temporaire(const fs::path& cible) {
  fs::path temporaire = cible;
  temporaire += SUFFIXE_ECRITURE;
  temporaire += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  return temporaire;
}

std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible,
                                                           std::string_view octets) {
  const fs::path temporaire = nom_temporaire(cible);
  int fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
  if (!synchroniser(fd)) return echec(erreur_systeme());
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
  // The rename itself must reach the disk: sync the folder that holds it.
  fs::path parent = cible.parent_path();
  if (parent.empty()) parent = ".";
  int dossier = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dossier < 0) return std::unexpected(erreur_systeme());
  bool ok = synchroniser(dossier);
  std::error_code ec = ok ? std::error_code{} : erreur_systeme();
  ::close(dossier);
  if (!ok) return std::unexpected(ec);
  return {};
}

std::string message_disque(Appli& app, std::error_code erreur) {
  journal::ecrire(app, "disque : " + erreur.message());
  const bool systeme =
      erreur.category() == std::system_category() || erreur.category() == std::generic_category();
  if (systeme && (erreur.value() == EPERM || erreur.value() == EACCES)) {
    return "VRIX n'a pas le droit d'écrire à cet endroit.";
  }
  if (systeme && erreur.value() == ENOSPC) return "Plus de place sur le disque.";
  return "L'écriture sur le disque a échoué.";
}

std::optional<fs::path> racine_paquet_de(const fs::path& executable) {
  fs::path courant = executable;
  for (int i = 0; i < 3; ++i) {
    fs::path parent = courant.parent_path();
    if (parent == courant || parent.empty()) return std::nullopt;
    courant = parent;
  }
  if (courant.extension() != ".app") return std::nullopt;
  return courant;
}

std::optional<fs::path> racine_paquet() {
  auto executable = plateforme::chemin_executable();
  if (!executable) return std::nullopt;
  return racine_paquet_de(*executable);
}

bool extension_finder_sous(const std::optional<fs::path>& racine) {
  if (!racine) return false;
  std::error_code ec;
  return fs::is_directory(*racine / "Contents" / "PlugIns" / "Vrix Fichiers.appex", ec);
}

bool extension_finder() { return extension_finder_sous(racine_paquet()); }

std::optional<fs::path> conteneur_partage() {
  return plateforme::lieu(plateforme::Lieu::ConteneurGroupe, GROUPE, commun::dossier_personnel());
}

}  // namespace vrix::fichiers
