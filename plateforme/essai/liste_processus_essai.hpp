#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/liste_processus.hpp"

namespace vrix::plateforme::essai {

// Process double: no process until the test sets some; each process's open
// files as the test set them; the processes whose files were asked, in order.
class ListeProcessusEssai final : public ListeProcessus {
 public:
  std::optional<std::vector<ProcessusNomme>> processus() override;
  std::optional<std::vector<std::filesystem::path>> fichiers_ouverts(std::string_view pid) override;

  // None: the list cannot be read.
  void poser_processus(std::optional<std::vector<ProcessusNomme>> liste);
  void poser_fichiers(const std::string& pid, std::vector<std::filesystem::path> chemins);
  std::vector<std::string> fichiers_demandes() const;

 private:
  mutable std::mutex verrou_;
  std::optional<std::vector<ProcessusNomme>> processus_{std::vector<ProcessusNomme>{}};
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> fichiers_;
  std::vector<std::string> demandes_;
};

}  // namespace vrix::plateforme::essai
