#pragma once

// The name the user gave this computer, as the system shows it to people.
#include <filesystem>
#include <memory>
#include <string>

namespace vrix::plateforme {

class Ordinateur {
 public:
  virtual ~Ordinateur() = default;
  // The computer's name as the user wrote it; empty when it cannot be read.
  virtual std::string nom() = 0;
};

// The pretty name of `infos_machine` (PRETTY_HOSTNAME), else the host name.
std::unique_ptr<Ordinateur> ordinateur_systeme(std::filesystem::path infos_machine = "/etc/machine-info");

}  // namespace vrix::plateforme
