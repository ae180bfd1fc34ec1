#include "plateforme/essai/liste_processus_essai.hpp"

namespace vrix::plateforme::essai {

std::optional<std::vector<ProcessusNomme>> ListeProcessusEssai::processus() {
  std::lock_guard l(verrou_);
  return processus_;
}

std::optional<std::vector<std::filesystem::path>> ListeProcessusEssai::fichiers_ouverts(std::string_view pid) {
  std::lock_guard l(verrou_);
  demandes_.emplace_back(pid);
  auto it = fichiers_.find(pid);
  if (it == fichiers_.end()) return std::nullopt;
  return it->second;
}

void ListeProcessusEssai::poser_processus(std::optional<std::vector<ProcessusNomme>> liste) {
  std::lock_guard l(verrou_);
  processus_ = std::move(liste);
}

void ListeProcessusEssai::poser_fichiers(const std::string& pid, std::vector<std::filesystem::path> chemins) {
  std::lock_guard l(verrou_);
  fichiers_[pid] = std::move(chemins);
}

std::vector<std::string> ListeProcessusEssai::fichiers_demandes() const {
  std::lock_guard l(verrou_);
  return demandes_;
}

}  // namespace vrix::plateforme::essai
