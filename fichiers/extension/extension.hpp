#pragma once

// The extension's memory of what it handed to the system, shared by every
// location of the process.
#include <cstdint>
#include <filesystem>
#include <map>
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

// One per domain: a read-only view of the service, and the user's additions
// turned into deposits. Every call answers its handler exactly once; the
// answers at once run on the caller's thread, the others in a task.
class Extension final : public plateforme::ExtensionFournisseur {
 public:
  // `gestionnaire` gives the temporary folder of the domain; without one the
  // process's own is used.
  Extension(Appli& app, const plateforme::TypesContenu& types, std::string domaine,
            const plateforme::GestionnaireFournisseur* gestionnaire);

  void invalidate() override {}
  std::shared_ptr<plateforme::Progression> itemForIdentifier(std::string id, plateforme::RappelElement fin) override;
  std::shared_ptr<plateforme::Progression> fetchContentsForItemWithIdentifier(std::string id,
                                                                              plateforme::RappelContenu fin) override;
  std::shared_ptr<plateforme::Progression> createItemBasedOnTemplate(plateforme::ModeleElement modele,
                                                                     std::uint32_t champs,
                                                                     std::optional<std::filesystem::path> contenu,
                                                                     std::uint32_t options,
                                                                     plateforme::RappelEcriture fin) override;
  std::shared_ptr<plateforme::Progression> modifyItem(plateforme::ModeleElement element, std::string version_de_base,
                                                      std::uint32_t champs_changes,
                                                      std::optional<std::filesystem::path> contenu,
                                                      plateforme::RappelEcriture fin) override;
  std::shared_ptr<plateforme::Progression> deleteItemWithIdentifier(std::string id,
                                                                    plateforme::RappelSuppression fin) override;
  std::unique_ptr<plateforme::EnumerateurFournisseur> enumeratorForContainerItemIdentifier(std::string id) override;

  const std::string& domaine() const { return domaine_; }

  // Stores each item under its identifier, the later one winning; one lock
  // for the whole list.
  static void garder(const std::vector<Element>& elements);
  // The last item stored under `id`.
  static std::optional<Element> trouver(std::string_view id);

  // Not reentrant; held only inside `garder` and `trouver`.
  static std::mutex& verrou();

 private:
  // Keyed by identifier alone, whatever the location: entries are replaced, never removed.
  static std::map<std::string, Element, std::less<>>& connus();

  Appli& app_;
  const plateforme::TypesContenu& types_;
  std::string domaine_;
  const plateforme::GestionnaireFournisseur* gestionnaire_;
};

}  // namespace vrix::extension
