#pragma once

// What the system lists of a location: the children of one container when a
// folder opens, and the working set, whose changes are the whole present
// state re-sent and what is gone deleted, keyed by a digest of that state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fichiers/extension/element.hpp"
#include "plateforme/fournisseur.hpp"

namespace vrix {
class Appli;
}

namespace vrix::extension {

inline constexpr std::int64_t LOT_PAR_DEFAUT = 200;
// The container anchor changes this often, in seconds.
inline constexpr double PERIODE_ANCRE = 300.0;

class Enumerateur final : public plateforme::EnumerateurFournisseur {
 public:
  Enumerateur(Appli& app, const plateforme::TypesContenu& types, std::string conteneur, std::string org);

  void invalidate() override {}
  // Every child in one page, whatever the page asked; in a task.
  void enumerer_elements(std::shared_ptr<plateforme::ObservateurElements> observateur,
                         plateforme::PageEnumeration page) override;
  // A container reports no change: the anchor given comes back.
  void enumerer_changements(std::shared_ptr<plateforme::ObservateurChangements> observateur,
                            plateforme::Ancre depuis) override;
  void ancre_courante(std::function<void(plateforme::Ancre)> reponse) override;

  const std::string& conteneur() const { return conteneur_; }
  const std::string& org() const { return org_; }

 private:
  Appli& app_;
  const plateforme::TypesContenu& types_;
  std::string conteneur_;
  std::string org_;
};

// The decimal text of the whole number of 300-second periods since 1970.
plateforme::Ancre ancre_de_conteneur(std::chrono::system_clock::time_point maintenant);

// One step of a change list: an identifier deleted, or an item updated.
struct Pas {
  enum class Sorte { sup, maj };
  Sorte sorte = Sorte::sup;
  std::string id;                  // sup
  std::optional<Element> element;  // maj
};

// Identifiers sorted by the code points of their composed form, one per composed form.
std::vector<std::string> tries(std::vector<std::string> ids);

// vu-<org>.json: an array of texts, else nothing seen.
std::vector<std::string> vus_du_document(std::string_view octets);
// The sorted array without whitespace; none when an identifier is not UTF-8.
std::optional<std::string> document_vus(const std::vector<std::string>& ids);

// The identifiers to delete: what was seen, the obsolete forms of projects,
// their former site contents and the handed-over deposits, less what is
// present; the handed-over ones apart, each list sorted.
struct Suppressions {
  std::vector<std::string> repris;
  std::vector<std::string> rest;
};
Suppressions suppressions(const std::vector<std::string>& vus, const std::vector<std::string>& presents,
                          const std::vector<std::string>& obsoletes, const std::vector<std::string>& site,
                          const std::vector<std::string>& remis);

class Vide final : public plateforme::EnumerateurFournisseur {
 public:
  Vide(Appli& app, const plateforme::TypesContenu& types, std::string org);

  void invalidate() override {}
  // The working set lists no item.
  void enumerer_elements(std::shared_ptr<plateforme::ObservateurElements> observateur,
                         plateforme::PageEnumeration page) override;
  // The change pass: the reads on the calling thread, the rest in a task.
  void enumerer_changements(std::shared_ptr<plateforme::ObservateurChangements> observateur,
                            plateforme::Ancre depuis) override;
  void ancre_courante(std::function<void(plateforme::Ancre)> reponse) override;

  // The 32 bytes of the state digest; reads files, so not on a runtime worker.
  plateforme::Ancre ancre() const;
  // Where a paged pass resumes: the offset after "#" when `depuis` is
  // `ancre` followed by "#" and a decimal integer, else 0.
  static std::int64_t debut(std::string_view depuis, std::string_view ancre);

  // The deletion lists last computed, kept for the later pages of a pass.
  // Keyed by domain too: two domains in the same state still differ in what
  // they have seen.
  struct Departs {
    std::string org;
    plateforme::Ancre ancre;
    std::vector<std::string> repris;
    std::vector<std::string> rest;
  };
  // Guards `departs`; held only to read or replace it.
  static std::mutex& verrouDeparts();
  static std::optional<Departs>& departs();

  const std::string& org() const { return org_; }

 private:
  Appli& app_;
  const plateforme::TypesContenu& types_;
  std::string org_;
};

}  // namespace vrix::extension
