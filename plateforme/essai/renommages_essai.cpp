#include "plateforme/essai/renommages_essai.hpp"

#include "plateforme/renommer.hpp"

namespace vrix::plateforme::essai {

RenommagesEssai::RenommagesEssai() {
  intercepter_renommages([etat = etat_](const std::filesystem::path& de, const std::filesystem::path& vers) {
    Etape etape;
    {
      std::lock_guard l(etat->verrou);
      etat->demandes.emplace_back(de, vers);
      etape = etat->etape;
    }
    // Outside the lock: the step may rename through here itself.
    if (etape) etape(de, vers);
    std::lock_guard l(etat->verrou);
    for (const auto* chemin : {&de, &vers}) {
      if (auto p = etat->pannes.find(*chemin); p != etat->pannes.end()) return std::make_error_code(p->second);
    }
    return std::error_code{};
  });
}

RenommagesEssai::~RenommagesEssai() { intercepter_renommages({}); }

void RenommagesEssai::echouer(const std::filesystem::path& chemin, std::errc erreur) {
  std::lock_guard l(etat_->verrou);
  etat_->pannes[chemin] = erreur;
}

void RenommagesEssai::retablir(const std::filesystem::path& chemin) {
  std::lock_guard l(etat_->verrou);
  etat_->pannes.erase(chemin);
}

void RenommagesEssai::avant(Etape etape) {
  std::lock_guard l(etat_->verrou);
  etat_->etape = std::move(etape);
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>> RenommagesEssai::demandes() const {
  std::lock_guard l(etat_->verrou);
  return etat_->demandes;
}

}  // namespace vrix::plateforme::essai
