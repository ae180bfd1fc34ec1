#include "plateforme/essai/lancement_session_essai.hpp"

namespace vrix::plateforme::essai {

Resultat<void> LancementSessionEssai::activer() {
  std::lock_guard l(verrou_);
  changements_.emplace_back("activer");
  if (echec_) return std::unexpected(*echec_);
  actif_ = true;
  return {};
}

Resultat<void> LancementSessionEssai::desactiver() {
  std::lock_guard l(verrou_);
  changements_.emplace_back("desactiver");
  if (echec_) return std::unexpected(*echec_);
  actif_ = false;
  return {};
}

Resultat<bool> LancementSessionEssai::actif() {
  std::lock_guard l(verrou_);
  if (echec_) return std::unexpected(*echec_);
  return actif_;
}

void LancementSessionEssai::echouer(std::optional<std::string> texte) {
  std::lock_guard l(verrou_);
  echec_ = std::move(texte);
}

void LancementSessionEssai::poser(bool actif) {
  std::lock_guard l(verrou_);
  actif_ = actif;
}

std::vector<std::string> LancementSessionEssai::changements() const {
  std::lock_guard l(verrou_);
  return changements_;
}

}  // namespace vrix::plateforme::essai
