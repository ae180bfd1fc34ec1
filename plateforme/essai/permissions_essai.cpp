#include "plateforme/essai/permissions_essai.hpp"

namespace vrix::plateforme::essai {

bool PermissionsEssai::acces_disque() {
  std::lock_guard l(verrou_);
  return acces_disque_;
}

bool PermissionsEssai::accessibilite() {
  std::lock_guard l(verrou_);
  return accessibilite_;
}

std::optional<std::string> PermissionsEssai::exigence_signature() {
  std::lock_guard l(verrou_);
  return exigence_;
}

std::optional<std::string> PermissionsEssai::empreinte_code() {
  std::lock_guard l(verrou_);
  return empreinte_;
}

void PermissionsEssai::poser_acces_disque(bool accorde) {
  std::lock_guard l(verrou_);
  acces_disque_ = accorde;
}

void PermissionsEssai::poser_accessibilite(bool accordee) {
  std::lock_guard l(verrou_);
  accessibilite_ = accordee;
}

void PermissionsEssai::poser_signature(std::optional<std::string> exigence, std::optional<std::string> empreinte) {
  std::lock_guard l(verrou_);
  exigence_ = std::move(exigence);
  empreinte_ = std::move(empreinte);
}

}  // namespace vrix::plateforme::essai
