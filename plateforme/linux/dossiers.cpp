#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plateforme/dossiers.hpp"

namespace vrix::plateforme {

namespace {

// An XDG variable counts only when set to an absolute path.
std::optional<fs::path> variable_xdg(const char* nom) {
  const char* valeur = std::getenv(nom);
  if (valeur == nullptr || valeur[0] != '/') return std::nullopt;
  return fs::path(valeur);
}

fs::path base_xdg(const char* variable, const fs::path& maison, const char* defaut) {
  if (auto v = variable_xdg(variable)) return *v;
  return maison / defaut;
}

}  // namespace

std::optional<fs::path> lieu(Lieu quoi, std::string_view identifiant,
                             const std::optional<fs::path>& maison) {
  if (!maison) return std::nullopt;
  const std::string id(identifiant);
  const fs::path donnees = base_xdg("XDG_DATA_HOME", *maison, ".local/share");
  const fs::path cache = base_xdg("XDG_CACHE_HOME", *maison, ".cache");
  switch (quoi) {
    case Lieu::DonneesAppli:
    case Lieu::ConteneurGroupe:
      return donnees / id;
    case Lieu::DonneesWeb:
      return donnees / "webkit" / id;
    case Lieu::CacheReseauWeb:
      return cache / "webkit" / id;
    case Lieu::CookiesWeb:
      return donnees / "webkit" / (id + ".cookies");
    case Lieu::Caches:
      return cache / id;
    case Lieu::DemarrageSession:
      return base_xdg("XDG_CONFIG_HOME", *maison, ".config") / "autostart";
  }
  return std::nullopt;
}

std::optional<fs::path> maison_bureau() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home);
  }
  long taille = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> tampon(taille > 0 ? static_cast<std::size_t>(taille) : 16384);
  passwd entree{};
  passwd* trouve = nullptr;
  if (getpwuid_r(getuid(), &entree, tampon.data(), tampon.size(), &trouve) != 0 ||
      trouve == nullptr || trouve->pw_dir == nullptr) {
    return std::nullopt;
  }
  return fs::path(trouve->pw_dir);
}

std::optional<fs::path> chemin_executable() {
  std::error_code ec;
  fs::path chemin = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return chemin;
}

}  // namespace vrix::plateforme
