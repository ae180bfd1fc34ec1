#pragma once

#include <mutex>
#include <string>

#include "plateforme/ordinateur.hpp"

namespace vrix::plateforme::essai {

// The computer's name as the test sets it.
class OrdinateurEssai final : public Ordinateur {
 public:
  explicit OrdinateurEssai(std::string nom = "Poste Essai") : nom_(std::move(nom)) {}
  std::string nom() override {
    std::lock_guard l(verrou_);
    return nom_;
  }
  void poser(std::string nom) {
    std::lock_guard l(verrou_);
    nom_ = std::move(nom);
  }

 private:
  std::mutex verrou_;
  std::string nom_;
};

}  // namespace vrix::plateforme::essai
