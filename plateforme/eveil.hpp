#pragma once

#include <memory>
#include <string_view>

namespace vrix::plateforme {

// One request to keep the computer from idle sleep; released when destroyed.
class Activite {
 public:
  virtual ~Activite() = default;
};

// Keep-awake: what the system offers to hold off idle sleep.
class Eveil {
 public:
  virtual ~Eveil() = default;
  // None when the system offers nothing (no system bus, no session manager).
  virtual std::unique_ptr<Activite> commencer(std::string_view raison) = 0;
};

std::unique_ptr<Eveil> eveil_systeme();

}  // namespace vrix::plateforme
