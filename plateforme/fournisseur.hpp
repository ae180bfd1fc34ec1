#pragma once

// The file provider's side of a mounted location: what each item reports to
// the system, the errors the provider answers with, and the content types.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix::plateforme {

// Capability bits of an item. Reading also allows listing a folder; writing
// also allows adding items to it.
namespace capacite {
inline constexpr std::uint32_t LIRE = 1;
inline constexpr std::uint32_t ECRIRE = 2;
inline constexpr std::uint32_t REPARENTER = 4;
inline constexpr std::uint32_t RENOMMER = 8;
inline constexpr std::uint32_t SUPPRIMER = 32;
}  // namespace capacite

enum class PolitiqueContenu : int {
  // The system decides when the content comes down and when it may go.
  Heritee = 0,
  // The content comes down at once and stays on this machine.
  TelechargerEtGarder = 3,
};

// Content types are MIME types: unknown data, a folder, a symbolic link.
inline constexpr std::string_view TYPE_DONNEES = "application/octet-stream";
inline constexpr std::string_view TYPE_DOSSIER = "inode/directory";
inline constexpr std::string_view TYPE_LIEN = "inode/symlink";

struct ProprietesElement {
  std::string identifiant;
  std::string parent;
  std::string nom;
  std::string type_contenu;
  std::uint32_t capacites = capacite::LIRE;
  std::optional<std::int64_t> taille;  // none for folders and links
  std::optional<std::string> cible_lien;
  std::chrono::system_clock::time_point modifie{};
  // Bytes of the content and of the metadata versions: a change of either
  // tells the system that this part of the item changed.
  std::string version_contenu;
  std::string version_metadonnees;
  PolitiqueContenu politique = PolitiqueContenu::Heritee;
  // Identifiers of the decorations; none when the item has no decoration.
  std::optional<std::vector<std::string>> decorations;
};

// What the provider answers the system with: one of its own codes, a
// file-system code, or an error from below passed on with its text.
struct ErreurFournisseur {
  enum class Domaine { Fournisseur, Systeme, Dessous };

  static constexpr long NON_AUTHENTIFIE = -1000;
  static constexpr long SERVEUR_INJOIGNABLE = -1004;
  static constexpr long ELEMENT_INCONNU = -1005;
  static constexpr long ECRITURE_INCONNUE = 512;
  static constexpr long NON_PRIS_EN_CHARGE = 3328;

  static ErreurFournisseur non_authentifie() { return {Domaine::Fournisseur, NON_AUTHENTIFIE, {}}; }
  static ErreurFournisseur serveur_injoignable() { return {Domaine::Fournisseur, SERVEUR_INJOIGNABLE, {}}; }
  static ErreurFournisseur element_inconnu() { return {Domaine::Fournisseur, ELEMENT_INCONNU, {}}; }
  static ErreurFournisseur ecriture_inconnue() { return {Domaine::Systeme, ECRITURE_INCONNUE, {}}; }
  static ErreurFournisseur non_pris_en_charge() { return {Domaine::Systeme, NON_PRIS_EN_CHARGE, {}}; }
  static ErreurFournisseur de_dessous(long code, std::string texte) {
    return {Domaine::Dessous, code, std::move(texte)};
  }

  Domaine domaine = Domaine::Fournisseur;
  long code = 0;
  std::string texte;  // only for an error from below
  bool operator==(const ErreurFournisseur&) const = default;
};

// The content type of a file told by its name alone.
class TypesContenu {
 public:
  virtual ~TypesContenu() = default;
  // The MIME type guessed from the name; TYPE_DONNEES when the guess is
  // uncertain or names something that is not data (a folder, a link).
  virtual std::string par_nom(std::string_view nom) const = 0;
};

std::unique_ptr<TypesContenu> types_contenu_systeme();

// Sync anchors and page markers are opaque bytes to the system.
using Ancre = std::string;
using PageEnumeration = std::string;

// Where a listing of a container's items goes.
class ObservateurElements {
 public:
  virtual ~ObservateurElements() = default;
  virtual void didEnumerateItems(std::vector<ProprietesElement> elements) = 0;
  // None: the listing is complete.
  virtual void finishEnumeratingUpToPage(std::optional<PageEnumeration> suivante) = 0;
  virtual void finishEnumeratingWithError(ErreurFournisseur erreur) = 0;
};

// Where a list of changes since an anchor goes.
class ObservateurChangements {
 public:
  virtual ~ObservateurChangements() = default;
  virtual void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiants) = 0;
  virtual void didUpdateItems(std::vector<ProprietesElement> elements) = 0;
  // `encore`: the system asks again from `ancre` at once.
  virtual void finishEnumeratingChangesUpToSyncAnchor(Ancre ancre, bool encore) = 0;
  // None when the observer has no suggestion.
  virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// What the system asks of the provider for one container. Calls come on
// threads of the system's choice; observers are kept until they finish.
class EnumerateurFournisseur {
 public:
  virtual ~EnumerateurFournisseur() = default;
  virtual void invalidate() = 0;
  virtual void enumerer_elements(std::shared_ptr<ObservateurElements> observateur, PageEnumeration page) = 0;
  virtual void enumerer_changements(std::shared_ptr<ObservateurChangements> observateur, Ancre depuis) = 0;
  virtual void ancre_courante(std::function<void(Ancre)> reponse) = 0;
};

// The root container: the location's top folder.
inline constexpr std::string_view CONTENEUR_RACINE = "NSFileProviderRootContainerItemIdentifier";
// The working-set container: the items the system follows for changes.
inline constexpr std::string_view CONTENEUR_ENSEMBLE_DE_TRAVAIL = "NSFileProviderWorkingSetContainerItemIdentifier";

// Fields of an item that a change names.
namespace champ {
inline constexpr std::uint32_t CONTENU = 1;
inline constexpr std::uint32_t NOM = 2;
inline constexpr std::uint32_t PARENT = 4;
}  // namespace champ

// Options of a creation: the item may already be there (a re-import).
namespace option_creation {
inline constexpr std::uint32_t PEUT_EXISTER_DEJA = 1;
}  // namespace option_creation

// What an operation returns at once; its completed units grow to the total.
struct Progression {
  explicit Progression(std::int64_t total = 0) : totalUnitCount(total) {}
  std::atomic<std::int64_t> totalUnitCount;
  std::atomic<std::int64_t> completedUnitCount{0};
};

// The item as the system describes it for a creation or a change.
struct ModeleElement {
  std::string identifiant;
  std::string parent;
  std::string nom;
  // None when the system gives no type.
  std::optional<std::string> type_contenu;
};

// Completion handlers; an absent item or error is "nothing".
using RappelElement = std::function<void(std::optional<ProprietesElement>, std::optional<ErreurFournisseur>)>;
using RappelContenu = std::function<void(std::optional<std::filesystem::path>, std::optional<ProprietesElement>,
                                         std::optional<ErreurFournisseur>)>;
// The item, the fields still to apply, whether the system should fetch the content, the error.
using RappelEcriture = std::function<void(std::optional<ProprietesElement>, std::uint32_t, bool,
                                          std::optional<ErreurFournisseur>)>;
using RappelSuppression = std::function<void(std::optional<ErreurFournisseur>)>;

// The system's side of a domain: its folder for contents handed over.
class GestionnaireFournisseur {
 public:
  virtual ~GestionnaireFournisseur() = default;
  virtual std::expected<std::filesystem::path, ErreurFournisseur> temporaryDirectory() const = 0;
};

// What the system calls on the provider of one domain, from threads of its
// choice, several at once. Each call answers its handler exactly once.
class ExtensionFournisseur {
 public:
  virtual ~ExtensionFournisseur() = default;
  virtual void invalidate() = 0;
  virtual std::shared_ptr<Progression> itemForIdentifier(std::string id, RappelElement fin) = 0;
  virtual std::shared_ptr<Progression> fetchContentsForItemWithIdentifier(std::string id, RappelContenu fin) = 0;
  virtual std::shared_ptr<Progression> createItemBasedOnTemplate(ModeleElement modele, std::uint32_t champs,
                                                                 std::optional<std::filesystem::path> contenu,
                                                                 std::uint32_t options, RappelEcriture fin) = 0;
  virtual std::shared_ptr<Progression> modifyItem(ModeleElement element, std::string version_de_base,
                                                  std::uint32_t champs_changes,
                                                  std::optional<std::filesystem::path> contenu,
                                                  RappelEcriture fin) = 0;
  virtual std::shared_ptr<Progression> deleteItemWithIdentifier(std::string id, RappelSuppression fin) = 0;
  virtual std::unique_ptr<EnumerateurFournisseur> enumeratorForContainerItemIdentifier(std::string id) = 0;
};

// One location of the application: one per activity.
struct DomaineFournisseur {
  std::string identifiant;
  std::string nom;
  bool operator==(const DomaineFournisseur&) const = default;
};

// Why the system refused a request about the locations, in French.
struct RefusDomaines {
  std::string description;
};

using RappelRefus = std::function<void(std::optional<RefusDomaines>)>;
// The list is used even when a refusal comes with it.
using RappelDomaines = std::function<void(std::vector<DomaineFournisseur>, std::optional<RefusDomaines>)>;

// The system's side of one location once it is known.
class GestionnaireDomaine : public GestionnaireFournisseur {
 public:
  // Makes the system ask the working set's enumerator for changes.
  virtual void signaler_ensemble_de_travail(RappelRefus fin) = 0;
};

// The system's list of the application's locations. Each call answers its
// handler exactly once, possibly on another thread.
class Domaines {
 public:
  virtual ~Domaines() = default;
  virtual void domaines(RappelDomaines fin) = 0;
  // An existing identifier with another name is renamed.
  virtual void ajouter(DomaineFournisseur domaine, RappelRefus fin) = 0;
  // Removes the location and every local copy of its items.
  virtual void retirer(DomaineFournisseur domaine, RappelRefus fin) = 0;
  // None when the system has no such location.
  virtual std::shared_ptr<GestionnaireDomaine> gestionnaire(const DomaineFournisseur& domaine) = 0;
};

// On Linux the locations are kept by a host process of ours, one per user,
// reached on this private socket. It speaks one JSON object per line each
// way; every answer is either {"erreur": "<description>"} or the request's
// fields:
//   {"op":"domaines"}                          -> {"domaines":[{"identifiant","nom"}...]}
//   {"op":"ajouter","identifiant","nom"}       -> {}
//   {"op":"retirer","identifiant"}             -> {}
//   {"op":"gestionnaire","identifiant"}        -> {"present": bool}
//   {"op":"signaler","identifiant"}            -> {}
//   {"op":"temporaire","identifiant"}          -> {"chemin": "<folder>"}
// A connection may carry any number of requests, answered in order. The host
// ends once its registry is empty and its last client has gone (one started
// with no location also when no client comes within its first seconds).
// Its data folder is where the host keeps its registry, replicas and caches.
std::filesystem::path dossier_hote_fournisseur();
std::filesystem::path socket_fournisseur();

}  // namespace vrix::plateforme
