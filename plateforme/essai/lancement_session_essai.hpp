#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/lancement_session.hpp"

namespace vrix::plateforme::essai {

// Launch-at-login double: keeps the state in memory, records each change
// asked for, and fails with the test's text when told to.
class LancementSessionEssai final : public LancementSession {
 public:
  Resultat<void> activer() override;
  Resultat<void> desactiver() override;
  Resultat<bool> actif() override;

  // Later calls fail with this text; none: they succeed again.
  void echouer(std::optional<std::string> texte);
  void poser(bool actif);
  // "activer" and "desactiver", in the order asked (failed ones too).
  std::vector<std::string> changements() const;

 private:
  mutable std::mutex verrou_;
  bool actif_ = false;
  std::optional<std::string> echec_;
  std::vector<std::string> changements_;
};

}  // namespace vrix::plateforme::essai
