#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/fournisseur.hpp"

namespace vrix::plateforme::essai {

// One call an observer received, in order of arrival.
struct Appel {
  enum class Sorte { Elements, FinPage, Erreur, Supprimes, MisAJour, FinChangements };
  explicit Appel(Sorte s) : sorte(s) {}
  Sorte sorte;
  std::vector<std::string> identifiants;  // of the items or of the deletions
  std::optional<PageEnumeration> page;
  std::optional<ErreurFournisseur> erreur;
  Ancre ancre;
  bool encore = false;
};

// Records every call; `fin` waits for the call that ends the enumeration.
class JournalAppels {
 public:
  void noter(Appel a) {
    std::lock_guard l(m_);
    const bool fin = a.sorte == Appel::Sorte::FinPage || a.sorte == Appel::Sorte::Erreur ||
                     a.sorte == Appel::Sorte::FinChangements;
    appels_.push_back(std::move(a));
    if (fin) ++fins_;
    cv_.notify_all();
  }
  // The calls so far, once the enumeration has ended; none after `delai`.
  std::optional<std::vector<Appel>> fin(std::chrono::milliseconds delai = std::chrono::seconds(30)) const {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, delai, [&] { return fins_ > 0; })) return std::nullopt;
    return appels_;
  }
  std::vector<Appel> appels() const {
    std::lock_guard l(m_);
    return appels_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Appel> appels_;
  int fins_ = 0;
};

inline std::vector<std::string> identifiants_de(const std::vector<ProprietesElement>& elements) {
  std::vector<std::string> ids;
  for (const auto& e : elements) ids.push_back(e.identifiant);
  return ids;
}

class ObservateurElementsEssai final : public ObservateurElements, public JournalAppels {
 public:
  void didEnumerateItems(std::vector<ProprietesElement> elements) override {
    Appel a{Appel::Sorte::Elements};
    a.identifiants = identifiants_de(elements);
    noter(std::move(a));
  }
  void finishEnumeratingUpToPage(std::optional<PageEnumeration> suivante) override {
    Appel a{Appel::Sorte::FinPage};
    a.page = std::move(suivante);
    noter(std::move(a));
  }
  void finishEnumeratingWithError(ErreurFournisseur erreur) override {
    Appel a{Appel::Sorte::Erreur};
    a.erreur = std::move(erreur);
    noter(std::move(a));
  }
};

// `taille`: the suggested batch size; none: the observer does not answer to it.
class ObservateurChangementsEssai final : public ObservateurChangements, public JournalAppels {
 public:
  explicit ObservateurChangementsEssai(std::optional<std::int64_t> taille = std::nullopt) : taille_(taille) {}
  void didDeleteItemsWithIdentifiers(std::vector<std::string> identifiants) override {
    Appel a{Appel::Sorte::Supprimes};
    a.identifiants = std::move(identifiants);
    noter(std::move(a));
  }
  void didUpdateItems(std::vector<ProprietesElement> elements) override {
    Appel a{Appel::Sorte::MisAJour};
    a.identifiants = identifiants_de(elements);
    noter(std::move(a));
  }
  void finishEnumeratingChangesUpToSyncAnchor(Ancre ancre, bool encore) override {
    Appel a{Appel::Sorte::FinChangements};
    a.ancre = std::move(ancre);
    a.encore = encore;
    noter(std::move(a));
  }
  std::optional<std::int64_t> suggestedBatchSize() const override { return taille_; }

 private:
  std::optional<std::int64_t> taille_;
};

}  // namespace vrix::plateforme::essai
