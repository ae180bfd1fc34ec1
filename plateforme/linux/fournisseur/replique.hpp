#pragma once

// What the host keeps of one location: the items the provider handed out,
// the children of each container with the time they were listed, the
// working-set anchor, and the fetched contents by identifier and version.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/fournisseur.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::plateforme::fournisseur {

using Journal = std::function<void(std::string_view)>;

// Lower-case hexadecimal: names of the host's folders and files that come
// from identifiers and versions.
std::string hex(std::string_view octets);

// A container's listing is taken again once it is this old: the period of
// the container anchor.
inline constexpr std::chrono::seconds AGE_LISTE{300};

// The handler wrapped so that a second call is logged and goes nowhere.
template <class... A, class F>
std::function<void(A...)> une_fois(F rappel, std::string quoi, Journal journal) {
  auto appele = std::make_shared<std::atomic<bool>>(false);
  return [rappel = std::move(rappel), quoi = std::move(quoi), journal = std::move(journal), appele](A... a) {
    if (appele->exchange(true)) {
      if (journal) journal("fournisseur : réponse en double pour " + quoi);
      return;
    }
    rappel(std::move(a)...);
  };
}

// The system's side of one location, as its provider sees it.
class GestionnaireHote final : public GestionnaireDomaine {
 public:
  GestionnaireHote(std::filesystem::path temporaire, std::function<void()> signaler)
      : temporaire_(std::move(temporaire)), signaler_(std::move(signaler)) {}
  std::expected<std::filesystem::path, ErreurFournisseur> temporaryDirectory() const override;
  void signaler_ensemble_de_travail(RappelRefus fin) override;

 private:
  std::filesystem::path temporaire_;
  std::function<void()> signaler_;
};

class Replique {
 public:
  // The provider is made here, with the location's manager. The state
  // stored in `dossier` by an earlier run is taken up.
  using Fabrique = std::function<std::unique_ptr<ExtensionFournisseur>(const DomaineFournisseur&,
                                                                      const GestionnaireFournisseur&)>;
  Replique(DomaineFournisseur domaine, std::filesystem::path dossier, const Fabrique& fabrique, Horloge& horloge,
           Journal journal, std::function<void()> signaler);
  ~Replique();
  Replique(const Replique&) = delete;
  Replique& operator=(const Replique&) = delete;

  // The working set asked again from the stored anchor while more is
  // coming, its updates and deletions applied; then every file under a
  // kept folder fetched. Blocks until done.
  void passe();

  std::optional<ProprietesElement> element(const std::string& id) const;
  // The children of a container, listed again when the listing is older
  // than AGE_LISTE; the working set's items alone until a first listing.
  std::expected<std::vector<ProprietesElement>, ErreurFournisseur> lister(const std::string& conteneur);
  // The content of a file in the cache, fetched when the cache lacks its
  // current content version.
  std::expected<std::filesystem::path, ErreurFournisseur> lire(const std::string& id);
  // The content already in the cache at the item's current version.
  std::optional<std::filesystem::path> en_cache(const std::string& id) const;
  // Grows with every change of the items or listings kept.
  std::uint64_t generation() const { return generation_.load(); }
  // Whether the container's listing is younger than AGE_LISTE.
  bool liste_fraiche(const std::string& conteneur) const;
  // The root item, asked of the provider once.
  std::expected<ProprietesElement, ErreurFournisseur> racine();

  // The user's changes, handed to the provider; blocks until it answers.
  // The replica takes the item it answers with.
  std::expected<ProprietesElement, ErreurFournisseur> creer(ModeleElement modele,
                                                           std::optional<std::filesystem::path> contenu);
  std::expected<ProprietesElement, ErreurFournisseur> modifier(ModeleElement modele, std::uint32_t champs,
                                                              std::optional<std::filesystem::path> contenu);
  std::optional<ErreurFournisseur> supprimer(const std::string& id);

  const std::filesystem::path& dossier() const { return dossier_; }
  std::filesystem::path temporaire() const { return dossier_ / "temporaire"; }
  // Stops writing: the location and its folder are going.
  void retirer();

 private:
  struct Enfants {
    std::vector<std::string> ids;
    std::optional<Horloge::instant_t> liste_a;
  };
  void ajouter_enfant(const std::string& parent, const std::string& id);
  void oublier(const std::string& id);
  void enregistrer();
  void charger();
  void garder_sous(const std::string& id, int profondeur);
  std::expected<ProprietesElement, ErreurFournisseur> prendre(const std::string& ancien, ProprietesElement e);
  std::filesystem::path cache_de(const std::string& id) const;

  DomaineFournisseur domaine_;
  std::filesystem::path dossier_;
  Horloge& horloge_;
  Journal journal_;
  std::unique_ptr<GestionnaireHote> gestionnaire_;
  std::unique_ptr<ExtensionFournisseur> extension_;

  mutable std::mutex verrou_;
  std::map<std::string, ProprietesElement> elements_;
  std::map<std::string, Enfants> enfants_;
  Ancre ancre_;
  bool retire_ = false;
  std::atomic<std::uint64_t> generation_{0};
  // One pass at a time.
  std::mutex verrou_passe_;
};

}  // namespace vrix::plateforme::fournisseur
