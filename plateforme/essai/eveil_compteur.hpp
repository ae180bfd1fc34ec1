#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "plateforme/eveil.hpp"

namespace vrix::plateforme::essai {

// Keep-awake double: counts the activities begun and those still held.
class EveilCompteur final : public Eveil {
 public:
  std::unique_ptr<Activite> commencer(std::string_view raison) override;

  int commencees() const;
  int tenues() const;
  std::vector<std::string> raisons() const;

 private:
  class Tenue;
  mutable std::mutex verrou_;
  int commencees_ = 0;
  int tenues_ = 0;
  std::vector<std::string> raisons_;
};

}  // namespace vrix::plateforme::essai
