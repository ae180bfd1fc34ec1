#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "plateforme/permissions.hpp"

namespace vrix::plateforme::essai {

// Permissions double: answers what the test set; by default what Linux
// answers (both granted, nothing signed).
class PermissionsEssai final : public Permissions {
 public:
  bool acces_disque() override;
  bool accessibilite() override;
  std::optional<std::string> exigence_signature() override;
  std::optional<std::string> empreinte_code() override;

  void poser_acces_disque(bool accorde);
  void poser_accessibilite(bool accordee);
  void poser_signature(std::optional<std::string> exigence, std::optional<std::string> empreinte);

 private:
  mutable std::mutex verrou_;
  bool acces_disque_ = true;
  bool accessibilite_ = true;
  std::optional<std::string> exigence_;
  std::optional<std::string> empreinte_;
};

}  // namespace vrix::plateforme::essai
