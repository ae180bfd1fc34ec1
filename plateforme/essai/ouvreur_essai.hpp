#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/ouvreur.hpp"

namespace vrix::plateforme::essai {

// Opener double: records what it is handed and answers as the test says.
class OuvreurEssai final : public Ouvreur {
 public:
  Resultat<void> ouvrir_adresse(const std::string& adresse) override;
  Resultat<void> ouvrir_chemin(const std::filesystem::path& chemin) override;
  bool application_pour(const std::string& adresse) override;
  // Noted as "<application> <file>"; the file must exist.
  std::expected<void, EchecLancement> ouvrir_avec(const std::filesystem::path& application,
                                                   const std::filesystem::path& fichier) override;

  // Everything handed over, addresses and paths, in order; a path that does
  // not exist is refused and not noted.
  std::vector<std::string> ouverts() const;
  // The launches asked, (application, file), in order.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> lances() const;
  // Later launches fail so; none: they succeed again.
  void echouer_lancement(std::optional<EchecLancement> echec);
  // Later openings fail with this text; none: they succeed again.
  void echouer(std::optional<std::string> texte);
  // An installed application takes the addresses of this scheme.
  void installer(const std::string& schema);

 private:
  Resultat<void> noter(std::string quoi);

  mutable std::mutex verrou_;
  std::vector<std::string> ouverts_;
  std::optional<std::string> echec_;
  std::set<std::string> schemas_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> lances_;
  std::optional<EchecLancement> echec_lancement_;
};

}  // namespace vrix::plateforme::essai
