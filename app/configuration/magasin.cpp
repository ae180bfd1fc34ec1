#include "app/configuration/magasin.hpp"

#include <array>
#include <utility>

#include "app/configuration/origine.hpp"

namespace vrix::configuration {

const MagasinPages& MagasinPages::embarque() {
  static const MagasinPages magasin(integre::magasin_pages());
  return magasin;
}

MagasinPages::MagasinPages(std::span<const integre::Fichier> fichiers) : fichiers_(fichiers) {
  index_.reserve(fichiers.size());
  for (const auto& f : fichiers) index_.emplace(f.chemin, &f);
}

std::optional<Contenu> MagasinPages::chercher(std::string_view cle) const {
  auto it = index_.find(cle);
  if (it == index_.end()) return std::nullopt;
  return Contenu{it->second->octets, type_de_contenu(it->second->chemin)};
}

std::optional<Contenu> MagasinPages::servir(std::string_view adresse) const {
  std::string_view chemin = adresse;
  if (!adresse.starts_with('/')) {
    if (!est_locale(adresse)) return std::nullopt;
    auto debut = adresse.find("://");
    chemin = adresse.substr(debut + 3);
    auto barre = chemin.find_first_of("/?#");
    chemin = barre == std::string_view::npos ? std::string_view("/") : chemin.substr(barre);
  }
  chemin = chemin.substr(0, chemin.find_first_of("?#"));
  if (!chemin.starts_with('/')) chemin = "/";
  return chercher(chemin);
}

std::string_view type_de_contenu(std::string_view chemin) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  }};
  auto nom = chemin.substr(chemin.rfind('/') + 1);
  for (const auto& [extension, type] : types) {
    if (nom.size() > extension.size() && nom.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace vrix::configuration
