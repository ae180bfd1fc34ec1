#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/configuration/integre.hpp"

namespace vrix::configuration {

// What the local origin answers for one file of the store.
struct Contenu {
  std::string_view octets;
  std::string_view type;  // Content-Type
};

// The embedded page store: the files of interface/, compiled into the program
// and served to the local windows from memory. Read-only, so any thread may
// look entries up without a lock.
class MagasinPages {
 public:
  // The store compiled into this program.
  static const MagasinPages& embarque();

  // A store over the given files (the descriptor); the files' bytes must
  // outlive it. Keys are the paths with their leading "/".
  explicit MagasinPages(std::span<const integre::Fichier> fichiers);

  // Exact, case-sensitive match of a key such as "/index.html".
  std::optional<Contenu> chercher(std::string_view cle) const;

  // What the local origin answers for a request: a path ("/ouverture.html?vers=…")
  // or a full address at the local origin; query and fragment are ignored.
  // Nothing for an address of another origin or a path outside the store.
  std::optional<Contenu> servir(std::string_view adresse) const;

  std::span<const integre::Fichier> fichiers() const { return fichiers_; }

 private:
  std::span<const integre::Fichier> fichiers_;
  std::unordered_map<std::string_view, const integre::Fichier*> index_;
};

// HTML pages and scripts of the store name the site's origin with this mark;
// it is filled in when they are served or injected, so test builds point at their site.
inline constexpr std::string_view MARQUE_SITE = "%VRIX_SITE%";

// The bytes the local origin answers: HTML and JavaScript with the site's
// origin filled in, anything else as it is.
std::string remplir_site(const Contenu& contenu, std::string_view site);

// The content type that fits a file, from its extension.
std::string_view type_de_contenu(std::string_view chemin);

}  // namespace vrix::configuration
