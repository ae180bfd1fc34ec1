#pragma once

// What a person does on the site, played on the double: each gesture changes
// the rows as the site does and appends the row the site writes into its
// project journal (`evenements_projet`), ids increasing.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/double/double_service.hpp"

namespace vrix::essai::double_service {

class GestesDuSite {
 public:
  explicit GestesDuSite(DoubleService& d) : d_(d) {}

  // Projects: the journal row carries the project's organisation.
  std::uint64_t creer_projet(const std::string& org, const std::string& projet, const std::string& titre);
  std::uint64_t renommer_projet(const std::string& projet, const std::string& titre);
  // Into another site folder of the organisation (none: out of every folder).
  std::uint64_t deplacer_projet(const std::string& projet, std::optional<std::string> dossier);
  std::uint64_t sortir_projet(const std::string& projet);
  std::uint64_t supprimer_projet(const std::string& projet);
  std::uint64_t restaurer_projet(const std::string& projet);

  // Folders of a project's files.
  std::uint64_t creer_dossier(const std::string& projet, const std::string& dossier,
                              std::optional<std::string> parent, const std::string& nom);
  std::uint64_t renommer_dossier(const std::string& dossier, const std::string& nom);
  std::uint64_t deplacer_dossier(const std::string& dossier, std::optional<std::string> parent);
  std::uint64_t supprimer_dossier(const std::string& dossier);

  // Files; a file may move into another project.
  std::uint64_t creer_fichier(const std::string& projet, const std::string& fichier, const std::string& nom,
                              std::string octets);
  std::uint64_t renommer_fichier(const std::string& fichier, const std::string& nom);
  std::uint64_t deplacer_fichier(const std::string& fichier, std::optional<std::string> dossier,
                                 std::optional<std::string> projet = std::nullopt);
  std::uint64_t supprimer_fichier(const std::string& fichier);
  std::uint64_t restaurer_fichier(const std::string& fichier);

  // A journal row as given, `id` and `org_id` filled in when absent.
  std::uint64_t noter(const std::string& org, nlohmann::json ligne);

 private:
  nlohmann::json ligne_de(const std::string& table, const std::string& id) const;
  void changer(const std::string& table, const std::string& id, const nlohmann::json& champs);
  std::string org_du_projet(const std::string& projet) const;
  std::uint64_t ecrire(const std::string& projet, std::string objet, std::string objet_id, std::string action,
                       nlohmann::json avant, nlohmann::json apres);

  DoubleService& d_;
};

}  // namespace vrix::essai::double_service
