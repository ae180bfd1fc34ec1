#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plateforme/dossiers.hpp"

#include "base/texte.hpp"

namespace vrix::plateforme {

namespace {

// The variable's folder, else the default under the home folder; none when
// that home is relative (it would resolve against the working folder).
std::optional<fs::path> base_xdg(const char* variable, const fs::path& maison, const char* defaut) {
  if (auto v = variable_absolue(variable)) return *v;
  if (!maison.is_absolute()) return std::nullopt;
  return maison / defaut;
}

}  // namespace

std::optional<fs::path> variable_absolue(const char* nom) {
  const char* valeur = std::getenv(nom);
  if (valeur == nullptr || valeur[0] != '/') return std::nullopt;
  return fs::path(valeur);
}

std::optional<fs::path> lieu(Lieu quoi, std::string_view identifiant,
                             const std::optional<fs::path>& maison) {
  if (!maison) return std::nullopt;
  const std::string id(identifiant);
  const auto donnees = base_xdg("XDG_DATA_HOME", *maison, ".local/share");
  const auto cache = base_xdg("XDG_CACHE_HOME", *maison, ".cache");
  const auto sous = [](const std::optional<fs::path>& base, const fs::path& suite) -> std::optional<fs::path> {
    if (!base) return std::nullopt;
    return *base / suite;
  };
  switch (quoi) {
    case Lieu::DonneesAppli:
    case Lieu::ConteneurGroupe:
      return sous(donnees, id);
    case Lieu::DonneesWeb:
      return sous(donnees, fs::path("webkit") / id);
    case Lieu::CacheReseauWeb:
      return sous(cache, fs::path("webkit") / id);
    case Lieu::CookiesWeb:
      return sous(donnees, fs::path("webkit") / (id + ".cookies"));
    case Lieu::Caches:
      return sous(cache, id);
    case Lieu::DemarrageSession:
      return sous(base_xdg("XDG_CONFIG_HOME", *maison, ".config"), "autostart");
  }
  return std::nullopt;
}

std::optional<fs::path> lieu_finder(std::string_view nom, const std::optional<fs::path>& maison) {
  if (!maison) return std::nullopt;
  std::u32string compact;
  for (const char32_t c : texte::vers_utf32(nom)) {
    if (c == U'\0' || texte::est_blanc(c)) continue;
    compact.push_back(c == U'/' ? U':' : c);
  }
  return *maison / "Library" / "CloudStorage" / ("VRIX-" + texte::depuis_utf32(compact));
}

std::optional<fs::path> maison_bureau() {
  // An empty or relative HOME counts as unset.
  if (auto home = variable_absolue("HOME")) return home;
  long taille = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> tampon(taille > 0 ? static_cast<std::size_t>(taille) : 16384);
  passwd entree{};
  passwd* trouve = nullptr;
  if (getpwuid_r(getuid(), &entree, tampon.data(), tampon.size(), &trouve) != 0 ||
      trouve == nullptr || trouve->pw_dir == nullptr || trouve->pw_dir[0] != '/') {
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

}  // namespace vrix::plateforme
