#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

namespace vrix::plateforme {

// Launch at login: whether the session starts the application when the user
// logs in. Errors carry the system's reason, for the journal and the settings.
class LancementSession {
 public:
  virtual ~LancementSession() = default;
  virtual Resultat<void> activer() = 0;
  // Already off is no error.
  virtual Resultat<void> desactiver() = 0;
  virtual Resultat<bool> actif() = 0;
};

// The desktop's autostart entry `<identifiant>.desktop` in the launch-at-login
// place; it starts `programme`, by default the bundle's `Contents/MacOS/vrix-desktop`
// (the running executable outside a bundle).
std::unique_ptr<LancementSession> lancement_session_systeme(std::string identifiant,
                                                            std::optional<std::filesystem::path> programme = {});

// The Exec value that starts `programme` with no argument: one quoted
// argument, escaped by the Desktop Entry rules.
std::string commande_exec(std::string_view programme);

}  // namespace vrix::plateforme
