/*
 * Turns a replica's items into what a file system call needs: an item for a path, attributes, and
 * errno values for errors and refusals. A path is walked from the root, each step finding one name
 * in the view of the current folder; views are built from the replica's listing, given unique
 * names and cached under a lock by folder identifier. The permission checks stand apart from this
 * and look only at the items handed to them, so a caller resolves first and checks next.
 */
#include "plateforme/linux/fournisseur/arbre.hpp"

#include <cerrno>
#include <chrono>
#include <set>

#include "plateforme/linux/fournisseur/replique.hpp"

namespace vrix::plateforme::fournisseur {

namespace {

// "a.wav" -> "a 2.wav"; a folder, a name without extension or a name that
// is only an extension (".x") take the number at the end.
std::string numeroter(const std::string& nom, int n, bool dossier) {
  // The last dot counts: "x.tar.gz" becomes "x.tar 2.gz".
  const auto point = nom.rfind('.');
  const std::string suffixe = " " + std::to_string(n);
  if (dossier || point == std::string::npos || point == 0) return nom + suffixe;
  return nom.substr(0, point) + suffixe + nom.substr(point);
}

}  // namespace

bool est_dossier(const ProprietesElement& e) { return e.type_contenu == TYPE_DOSSIER; }
bool est_lien(const ProprietesElement& e) { return e.cible_lien.has_value(); }

std::vector<Entree> noms_affiches(std::vector<ProprietesElement> enfants) {
  // A number never takes a name that another child has of its own.
  std::set<std::string> pris;
  // All own names are gathered before any number is given, because a later child may own the
  // numbered form: with "a.wav", "a.wav", "a 2.wav" the second becomes "a 3.wav".
  for (const auto& e : enfants) pris.insert(e.nom);
  std::set<std::string> montres;
  std::vector<Entree> r;
  r.reserve(enfants.size());
  for (auto& e : enfants) {
    std::string nom = e.nom;
    if (montres.contains(nom)) {
      for (int n = 2;; ++n) {
        // Numbers the original name each time, so a second try gives "a 3.wav" and not "a 2
        // 3.wav". The loop ends because the names taken are finite.
        nom = numeroter(e.nom, n, est_dossier(e));
        if (!pris.contains(nom) && !montres.contains(nom)) break;
      }
    }
    montres.insert(nom);
    // The element is moved last, since its own name and type are needed for the numbering above.
    r.push_back({std::move(nom), std::move(e)});
  }
  return r;
}

int errno_de(const ErreurFournisseur& erreur) {
  using D = ErreurFournisseur::Domaine;
  // A code has meaning only within its domain, so the domain is compared first; a number from a
  // lower layer is never passed on as an errno.
  if (erreur.domaine == D::Fournisseur) {
    switch (erreur.code) {
      case ErreurFournisseur::ELEMENT_INCONNU:
        return ENOENT;
      case ErreurFournisseur::NON_AUTHENTIFIE:
        return EACCES;
      default:
        return EIO;
    }
  }
  if (erreur.domaine == D::Systeme && erreur.code == ErreurFournisseur::NON_PRIS_EN_CHARGE) return EPERM;
  // The unknown write error, a transport error and anything from below.
  return EIO;
}

Attributs attributs_de(const ProprietesElement& e) {
  Attributs a;
  const bool ecrire = (e.capacites & capacite::ECRIRE) != 0;
  // Tested before the folder case because a link may also carry the folder type. Its size is the
  // length of the target in bytes, as lstat reports for a symbolic link.
  if (est_lien(e)) {
    a.mode = S_IFLNK | 0777;
    a.taille = static_cast<off_t>(e.cible_lien->size());
  } else if (est_dossier(e)) {
    a.mode = S_IFDIR | (ecrire ? 0755 : 0555);
    a.liens = 2;
  } else {
    a.mode = S_IFREG | (ecrire ? 0644 : 0444);
    // An unknown size shows as 0.
    a.taille = static_cast<off_t>(e.taille.value_or(0));
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.modifie.time_since_epoch()).count();
  a.modifie.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  a.modifie.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, but tv_nsec must lie in 0 to 999,999,999. For a time 1.5 s
  // before the epoch, -1 s and -500,000,000 ns become -2 s and 500,000,000 ns.
  if (a.modifie.tv_nsec < 0) {
    a.modifie.tv_nsec += 1'000'000'000;
    a.modifie.tv_sec -= 1;
  }
  return a;
}

namespace {
bool permet(const ProprietesElement& e, std::uint32_t bit) { return (e.capacites & bit) != 0; }
}  // namespace

int verifier_ajout(const ProprietesElement& dossier) {
  return est_dossier(dossier) && permet(dossier, capacite::ECRIRE) ? 0 : EACCES;
}

int verifier_ecriture(const ProprietesElement& fichier) { return permet(fichier, capacite::ECRIRE) ? 0 : EACCES; }

// Removing an entry also changes its folder, so both must allow it.
int verifier_suppression(const ProprietesElement& e, const ProprietesElement& dossier) {
  return permet(e, capacite::SUPPRIMER) && permet(dossier, capacite::ECRIRE) ? 0 : EACCES;
}

int verifier_deplacement(const ProprietesElement& e, const ProprietesElement& depuis, const ProprietesElement& vers,
                         bool renomme) {
  // A move within one folder needs no right to reparent, and a move that keeps the name needs no
  // right to rename. The source folder must be writable in either case, as it loses or changes an
  // entry.
  if (renomme && !permet(e, capacite::RENOMMER)) return EACCES;
  if (depuis.identifiant != vers.identifiant) {
    if (!permet(e, capacite::REPARENTER) || verifier_ajout(vers) != 0) return EACCES;
  }
  return permet(depuis, capacite::ECRIRE) ? 0 : EACCES;
}

std::pair<std::string, std::string> separer(std::string_view chemin) {
  while (chemin.size() > 1 && chemin.back() == '/') chemin.remove_suffix(1);
  // "/En cours/" has lost its last slash by now and gives "/" and "En cours"; "/" alone gives "/"
  // and an empty name; a name without a slash is placed under "/".
  const auto barre = chemin.rfind('/');
  if (barre == std::string_view::npos) return {"/", std::string(chemin)};
  return {barre == 0 ? std::string("/") : std::string(chemin.substr(0, barre)), std::string(chemin.substr(barre + 1))};
}

std::expected<std::shared_ptr<const Arbre::Vue>, int> Arbre::vue(const std::string& dossier) const {
  const auto generation = replique_->generation();
  {
    // Held for the lookup and again for the store, but not during the listing, so a slow folder
    // does not block the others. Two threads may then list the same folder, and the last one to
    // store wins.
    std::lock_guard l(verrou_);
    auto it = vues_.find(dossier);
    if (it != vues_.end() && it->second->generation == generation && replique_->liste_fraiche(dossier))
      return it->second;
  }
  // Read before the listing: a change meanwhile makes the next call list again.
  const auto avant = replique_->generation();
  auto enfants = replique_->lister(dossier);
  if (!enfants) return std::unexpected(errno_de(enfants.error()));
  auto v = std::make_shared<Vue>();
  v->entrees = noms_affiches(std::move(*enfants));
  // The shown names are unique, so no emplace is dropped and each index finds its entry.
  for (std::size_t i = 0; i < v->entrees.size(); ++i) v->par_nom.emplace(v->entrees[i].nom, i);
  // The listing itself moves the generation on: the view stands for what
  // follows it unless something else changed meanwhile.
  v->generation = replique_->generation();
  // With 7 read before the listing, 7 or 8 after it is accepted. A 9 means something else changed
  // too, and the stamp 0 makes a later call at 9 list again.
  if (v->generation != avant + 1 && v->generation != avant) v->generation = 0;
  std::lock_guard l(verrou_);
  // Replaces the pointer, not the old view, which lives on for callers still holding it.
  vues_[dossier] = v;
  return v;
}

std::expected<ProprietesElement, int> Arbre::resoudre(std::string_view chemin) const {
  auto courant = replique_->racine();
  if (!courant) return std::unexpected(errno_de(courant.error()));
  std::shared_ptr<const Vue> parent;
  std::size_t indice = 0;
  std::size_t debut = 0;
  while (debut < chemin.size()) {
    auto fin = chemin.find('/', debut);
    if (fin == std::string_view::npos) fin = chemin.size();
    const std::string_view nom = chemin.substr(debut, fin - debut);
    debut = fin + 1;
    // Doubled, leading and trailing slashes are skipped, so "/a//b/" is read as "/a/b". A ".."
    // gets no special meaning and is looked up as a name.
    if (nom.empty() || nom == ".") continue;
    const ProprietesElement& e = parent ? parent->entrees[indice].element : *courant;
    if (!est_dossier(e)) return std::unexpected(ENOTDIR);
    auto v = vue(e.identifiant);
    if (!v) return std::unexpected(v.error());
    auto trouve = (*v)->par_nom.find(std::string(nom));
    if (trouve == (*v)->par_nom.end()) return std::unexpected(ENOENT);
    // Holding the view keeps the entry valid even if another thread replaces it in the cache. The
    // reference e may dangle from here on and must not be used again.
    parent = std::move(*v);
    indice = trouve->second;
  }
  // No name was followed, as for "/" or an empty path: the item is the root.
  if (!parent) return *courant;
  return parent->entrees[indice].element;
}

std::expected<std::vector<Entree>, int> Arbre::lister(const ProprietesElement& dossier) const {
  auto v = vue(dossier.identifiant);
  if (!v) return std::unexpected(v.error());
  return (*v)->entrees;
}

}  // namespace vrix::plateforme::fournisseur
