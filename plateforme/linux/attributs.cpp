#include <sys/xattr.h>

#include <cerrno>

#include "plateforme/attributs.hpp"

namespace vrix::plateforme {

namespace {

bool convertible(const std::filesystem::path& chemin) {
  return chemin.native().find('\0') == std::string::npos;
}

}  // namespace

bool poser_attribut(const std::filesystem::path& chemin, std::string_view nom, std::string_view valeur) {
  if (!convertible(chemin)) return false;
  const std::string n(nom);
  return ::lsetxattr(chemin.c_str(), n.c_str(), valeur.data(), valeur.size(), 0) == 0;
}

bool retirer_attribut(const std::filesystem::path& chemin, std::string_view nom) {
  if (!convertible(chemin)) return false;
  const std::string n(nom);
  return ::lremovexattr(chemin.c_str(), n.c_str()) == 0;
}

std::optional<std::string> lire_attribut(const std::filesystem::path& chemin, std::string_view nom) {
  if (!convertible(chemin)) return std::nullopt;
  const std::string n(nom);
  for (;;) {
    ssize_t taille = ::lgetxattr(chemin.c_str(), n.c_str(), nullptr, 0);
    if (taille < 0) return std::nullopt;
    std::string valeur(static_cast<std::size_t>(taille), '\0');
    ssize_t lu = ::lgetxattr(chemin.c_str(), n.c_str(), valeur.data(), valeur.size());
    if (lu < 0) {
      if (errno == ERANGE) continue;  // grew in between
      return std::nullopt;
    }
    valeur.resize(static_cast<std::size_t>(lu));
    return valeur;
  }
}

}  // namespace vrix::plateforme
