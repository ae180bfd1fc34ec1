#include "plateforme/essai/nuage_essai.hpp"

namespace vrix::plateforme::essai {

bool NuageEssai::sans_donnees(const std::filesystem::path& chemin) {
  std::lock_guard l(verrou_);
  return marques_.contains(chemin);
}

bool NuageEssai::telecharger(const std::filesystem::path& chemin) {
  std::lock_guard l(verrou_);
  demandes_.emplace_back("telecharger", chemin);
  return telecharger_;
}

bool NuageEssai::expulser(const std::filesystem::path& chemin) {
  std::lock_guard l(verrou_);
  demandes_.emplace_back("expulser", chemin);
  return expulser_;
}

std::uint64_t NuageEssai::place_libre(const std::filesystem::path& dossier) {
  std::optional<std::uint64_t> fixee;
  {
    std::lock_guard l(verrou_);
    places_.push_back(dossier);
    fixee = place_;
  }
  return fixee ? *fixee : place_du_volume(dossier);
}

std::optional<std::uint64_t> NuageEssai::creation(const std::filesystem::path& chemin) {
  std::lock_guard l(verrou_);
  if (auto it = creations_.find(chemin); it != creations_.end()) return it->second;
  return std::nullopt;
}

void NuageEssai::fixer_creation(const std::filesystem::path& chemin, std::optional<std::uint64_t> secondes) {
  std::lock_guard l(verrou_);
  if (secondes) {
    creations_[chemin] = *secondes;
  } else {
    creations_.erase(chemin);
  }
}

void NuageEssai::fixer_place_libre(std::optional<std::uint64_t> octets) {
  std::lock_guard l(verrou_);
  place_ = octets;
}

std::vector<std::filesystem::path> NuageEssai::places_demandees() const {
  std::lock_guard l(verrou_);
  return places_;
}

void NuageEssai::marquer(const std::filesystem::path& chemin) {
  std::lock_guard l(verrou_);
  marques_.insert(chemin);
}

void NuageEssai::effacer(const std::filesystem::path& chemin) {
  std::lock_guard l(verrou_);
  marques_.erase(chemin);
}

void NuageEssai::repondre_telecharger(bool reponse) {
  std::lock_guard l(verrou_);
  telecharger_ = reponse;
}

void NuageEssai::repondre_expulser(bool reponse) {
  std::lock_guard l(verrou_);
  expulser_ = reponse;
}

std::vector<std::pair<std::string, std::filesystem::path>> NuageEssai::demandes() const {
  std::lock_guard l(verrou_);
  return demandes_;
}

}  // namespace vrix::plateforme::essai
