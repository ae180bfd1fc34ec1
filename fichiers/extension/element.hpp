#pragma once

// The Finder extension: each activity shown as a location of library folders,
// projects, their contents on the site and the user's deposits. This header
// holds the items, their identifiers and the set of items kept on this machine.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/fournisseur.hpp"

namespace vrix {
class Appli;
}

namespace vrix::extension {

using Date = std::chrono::system_clock::time_point;

// The generation of item metadata: it opens every metadata version, so a new
// one makes the system take every item afresh.
inline constexpr std::string_view FORME = "4";
// Joins the components of a library path inside identifiers.
inline constexpr std::string_view SEP = "\x1f";
inline constexpr std::string_view RACINE = "NSFileProviderRootContainerItemIdentifier";
inline constexpr std::string_view DECORATION_SUR_CE_MAC = "app.vrix.radivo.fichiers.surCeMac";
inline constexpr std::string_view NOM_GARDER = "garder.json";

enum class Sorte {
  Racine,
  Rubrique,  // "r:" a library folder
  Projet,    // "p:" a project with no folder on this machine
  Lien,      // "l:" a project with a folder on this machine
  Dossier,   // "d:" a project's folder on the site
  Fichier,   // "f:" a project's file on the site
  Depot,     // "n:" an item the user made in the location
  Inconnue,
};

struct Identifiant {
  Sorte sorte = Sorte::Inconnue;
  std::string charge;  // what follows the two-character prefix
};
Identifiant lire_identifiant(std::string_view id);

// The two parts of a "d:" payload; none unless both are there.
struct DossierDuSite {
  std::string projet;
  std::string dossier;
  bool operator==(const DossierDuSite&) const = default;
};
std::optional<DossierDuSite> lire_dossier_du_site(std::string_view charge);

// The identifier of a library folder: the root for the empty path.
std::string id_dossier(const std::vector<std::string>& chemin);

// The containers where the user may make items: the root, library folders, deposits.
bool ecrivable(std::string_view id);

// A date-time with or without fractional seconds, "Z" or an offset.
std::optional<Date> iso(std::string_view texte);
// A date from the site or the library: the epoch for anything that is not
// a readable date-time text (absent is null here).
Date date(const nlohmann::json* valeur);
Date date(const std::optional<std::string>& texte);

// garder.json's bytes: an array of texts, else the empty set.
std::set<std::string> gardes_du_document(std::string_view octets);

// The identifiers listed in garder.json, read at most once a second of the
// application's clock; no file or another shape gives the empty set. A read
// may block: call from the blocking pool.
std::set<std::string> gardes(Appli& app);

// One entry handed to the system. Fixed once built, so freely shared.
class Element {
 public:
  // A folder asks `gardes` whether it is kept; nothing else does.
  Element(Appli& app, std::string id, std::string parent, std::string_view nom, bool dossier, std::int64_t taille = 0,
          std::int64_t version = 1, Date modifie = {}, std::optional<std::string> lien = {});

  const std::string& identifiant() const { return identifiant_; }
  const std::string& parent() const { return parent_; }
  const std::string& nom() const { return nom_; }
  bool est_dossier() const { return dossier_; }
  std::int64_t taille() const { return taille_; }
  std::int64_t version() const { return version_; }
  Date modifie() const { return modifie_; }
  bool garde() const { return garde_; }
  const std::optional<std::string>& lien() const { return lien_; }

  std::uint32_t capacites() const;
  std::string version_contenu() const;
  std::string version_metadonnees() const;
  plateforme::ProprietesElement proprietes(const plateforme::TypesContenu& types) const;

 private:
  std::string identifiant_;
  std::string parent_;
  std::string nom_;
  bool dossier_ = false;
  std::int64_t taille_ = 0;
  std::int64_t version_ = 1;
  Date modifie_{};
  bool garde_ = false;
  std::optional<std::string> lien_;
};

}  // namespace vrix::extension
