#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plateforme/eveil.hpp"

namespace vrix::plateforme::essai {

// Keep-awake double: counts the activities begun and those still held. It can
// refuse (as with no system bus) and hold its answers back until released.
class EveilCompteur final : public Eveil {
 public:
  std::unique_ptr<Activite> commencer(std::string_view raison) override;

  int commencees() const;
  int tenues() const;
  std::vector<std::string> raisons() const;

  // Later requests are answered with nothing (they still count as begun).
  void refuser(bool oui);
  // Later requests wait until `liberer`; `demandes_en_attente` counts them.
  void retenir();
  void liberer();
  int demandes_en_attente() const;

 private:
  class Tenue;
  mutable std::mutex verrou_;
  mutable std::condition_variable change_;
  int commencees_ = 0;
  int tenues_ = 0;
  int en_attente_ = 0;
  bool refuser_ = false;
  bool retenir_ = false;
  std::vector<std::string> raisons_;
};

}  // namespace vrix::plateforme::essai
