#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/resultat.hpp"

namespace vrix::plateforme {

// The system's opener: hands an address, a file or a folder to its default
// application.
class Ouvreur {
 public:
  virtual ~Ouvreur() = default;
  // Success, or the system's error text.
  virtual Resultat<void> ouvrir_adresse(const std::string& adresse) = 0;
  virtual Resultat<void> ouvrir_chemin(const std::filesystem::path& chemin) = 0;
  // Whether an installed application takes the address: the default handler
  // of its scheme.
  virtual bool application_pour(const std::string& adresse) = 0;
};

std::unique_ptr<Ouvreur> ouvreur_systeme();

}  // namespace vrix::plateforme
