#include <sys/xattr.h>

#include <cerrno>
#include <utility>

#include "plateforme/attributs.hpp"

namespace vrix::plateforme {

namespace {

bool convertible(const std::filesystem::path& chemin) {
  return chemin.native().find('\0') == std::string::npos;
}

std::error_code derniere_erreur() { return {errno, std::system_category()}; }

}  // namespace

std::error_code poser_attribut_ou_erreur(const std::filesystem::path& chemin, std::string_view nom,
                                         std::string_view valeur) {
  if (!convertible(chemin)) return {EINVAL, std::system_category()};
  const std::string n(nom);
  if (::lsetxattr(chemin.c_str(), n.c_str(), valeur.data(), valeur.size(), 0) != 0) return derniere_erreur();
  return {};
}

std::error_code retirer_attribut_ou_erreur(const std::filesystem::path& chemin, std::string_view nom) {
  if (!convertible(chemin)) return {EINVAL, std::system_category()};
  const std::string n(nom);
  if (::lremovexattr(chemin.c_str(), n.c_str()) != 0) return derniere_erreur();
  return {};
}

std::expected<std::optional<std::string>, std::error_code> lire_attribut_ou_erreur(
    const std::filesystem::path& chemin, std::string_view nom) {
  if (!convertible(chemin)) return std::unexpected(std::error_code(EINVAL, std::system_category()));
  const std::string n(nom);
  for (;;) {
    ssize_t taille = ::lgetxattr(chemin.c_str(), n.c_str(), nullptr, 0);
    if (taille < 0) {
      if (errno == ENODATA) return std::nullopt;
      return std::unexpected(derniere_erreur());
    }
    // A second call with no room would only ask the size again.
    if (taille == 0) return std::string();
    std::string valeur(static_cast<std::size_t>(taille), '\0');
    ssize_t lu = ::lgetxattr(chemin.c_str(), n.c_str(), valeur.data(), valeur.size());
    if (lu < 0) {
      if (errno == ERANGE) continue;  // grew in between
      if (errno == ENODATA) return std::nullopt;
      return std::unexpected(derniere_erreur());
    }
    valeur.resize(static_cast<std::size_t>(lu));
    return valeur;
  }
}

bool poser_attribut(const std::filesystem::path& chemin, std::string_view nom, std::string_view valeur) {
  return !poser_attribut_ou_erreur(chemin, nom, valeur);
}

bool retirer_attribut(const std::filesystem::path& chemin, std::string_view nom) {
  return !retirer_attribut_ou_erreur(chemin, nom);
}

std::optional<std::string> lire_attribut(const std::filesystem::path& chemin, std::string_view nom) {
  auto valeur = lire_attribut_ou_erreur(chemin, nom);
  if (!valeur) return std::nullopt;
  return std::move(*valeur);
}

}  // namespace vrix::plateforme
