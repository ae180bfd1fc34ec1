#pragma once

#include <expected>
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

  // Why a program could not be launched on a file: the entry could not be
  // read at all, or it was read and the launch was refused (not an
  // application, no executable, a spawn error).
  struct EchecLancement {
    bool illisible = false;
    std::string texte;
  };
  // Launches the program of `application` (a desktop entry, or a ".app"
  // folder whose "Contents/MacOS/<name>" is run) on `fichier`, its absolute
  // path as one argument, never through a shell; does not wait for it.
  virtual std::expected<void, EchecLancement> ouvrir_avec(const std::filesystem::path& application,
                                                           const std::filesystem::path& fichier) = 0;
};

std::unique_ptr<Ouvreur> ouvreur_systeme();

}  // namespace vrix::plateforme
