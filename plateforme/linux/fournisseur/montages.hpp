#pragma once

// Where each location's tree is mounted for every program to see.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

namespace vrix::plateforme::fournisseur {

class Replique;

// The refusal of an addition whose location could not be mounted.
inline constexpr std::string_view REFUS_MONTAGE = "l'emplacement n'a pas pu être monté ({})";

class Montages {
 public:
  virtual ~Montages() = default;
  // Mounts the replica's tree at `lieu`, made with its parents; a dead
  // mount left there (a killed host) is detached first. A location
  // mounted already under this identifier is unmounted first.
  virtual Resultat<void> monter(const std::string& identifiant, const std::filesystem::path& lieu,
                                std::shared_ptr<Replique> replique) = 0;
  // Nothing to do when the location is not mounted.
  virtual void demonter(const std::string& identifiant) = 0;
};

// Whether something is mounted at `lieu` (/proc/self/mountinfo).
bool est_monte(const std::filesystem::path& lieu);
// Detaches what is mounted at `lieu`, lazily: a dead mount answers nothing.
// Nothing to do when nothing is mounted there.
Resultat<void> detacher(const std::filesystem::path& lieu);

}  // namespace vrix::plateforme::fournisseur
