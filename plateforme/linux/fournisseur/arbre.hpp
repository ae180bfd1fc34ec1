#pragma once

// A location's replica seen as a file tree: names resolved one by one from
// the root, a clash of names told apart, the attributes each item shows,
// the provider's errors as system codes, and what the capabilities allow.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "plateforme/fournisseur.hpp"

namespace vrix::plateforme::fournisseur {

class Replique;

// One child as the tree shows it.
struct Entree {
  std::string nom;
  ProprietesElement element;
};

// The children under the names shown: a second item with a name already
// shown in the folder gets " 2", " 3" … before a file's extension, as the
// system does on a clash; the identifiers stay. Listing order is kept.
std::vector<Entree> noms_affiches(std::vector<ProprietesElement> enfants);

// The system code a caller of the tree gets for a provider's error.
int errno_de(const ErreurFournisseur& erreur);

bool est_dossier(const ProprietesElement& e);
bool est_lien(const ProprietesElement& e);

struct Attributs {
  mode_t mode = 0;
  off_t taille = 0;
  nlink_t liens = 1;
  timespec modifie{};
};
// Write bits only where the capabilities allow writing.
Attributs attributs_de(const ProprietesElement& e);

// 0 when allowed, else EACCES; checked before the provider is asked.
int verifier_ajout(const ProprietesElement& dossier);
int verifier_ecriture(const ProprietesElement& fichier);
int verifier_suppression(const ProprietesElement& e, const ProprietesElement& dossier);
int verifier_deplacement(const ProprietesElement& e, const ProprietesElement& depuis, const ProprietesElement& vers,
                         bool renomme);

// The tree of one replica.
class Arbre {
 public:
  explicit Arbre(std::shared_ptr<Replique> replique) : replique_(std::move(replique)) {}
  // The item at a path of the tree ("/", "/En cours/a.wav"), or the error code.
  std::expected<ProprietesElement, int> resoudre(std::string_view chemin) const;
  std::expected<std::vector<Entree>, int> lister(const ProprietesElement& dossier) const;
  Replique& replique() const { return *replique_; }

 private:
  // A folder's children under their shown names, kept while the replica
  // has not changed and the listing is fresh: a path is resolved for every
  // call of every program.
  struct Vue {
    std::uint64_t generation = 0;
    std::vector<Entree> entrees;
    std::unordered_map<std::string, std::size_t> par_nom;
  };
  std::expected<std::shared_ptr<const Vue>, int> vue(const std::string& dossier) const;

  std::shared_ptr<Replique> replique_;
  mutable std::mutex verrou_;
  mutable std::map<std::string, std::shared_ptr<const Vue>> vues_;
};

// The parent folder's path and the last name of a path.
std::pair<std::string, std::string> separer(std::string_view chemin);

}  // namespace vrix::plateforme::fournisseur
