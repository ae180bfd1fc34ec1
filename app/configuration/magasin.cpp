#include "app/configuration/magasin.hpp"

#include <array>
#include <utility>

#include "app/configuration/origine.hpp"
#include "base/url.hpp"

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
  if (adresse.starts_with('/')) return chercher(adresse.substr(0, adresse.find_first_of("?#")));
  if (!est_locale(adresse)) return std::nullopt;
  auto a = url::analyser(adresse);
  return a ? chercher(a->chemin) : std::nullopt;
}

std::string remplir_site(const Contenu& contenu, std::string_view site) {
  std::string octets(contenu.octets);
  if (!contenu.type.starts_with("text/html") && !contenu.type.starts_with("text/javascript")) return octets;
  for (auto pos = octets.find(MARQUE_SITE); pos != std::string::npos;
       pos = octets.find(MARQUE_SITE, pos + site.size())) {
    octets.replace(pos, MARQUE_SITE.size(), site);
  }
  return octets;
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
