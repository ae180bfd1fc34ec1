#include <cstdlib>

#include "service/commun.hpp"

namespace vrix::commun {

namespace {

// Empty or relative values would resolve against the working folder.
std::optional<fs::path> absolu(const char* nom) {
  const char* valeur = std::getenv(nom);
  if (valeur == nullptr || valeur[0] != '/') return std::nullopt;
  return fs::path(valeur);
}

}  // namespace

std::optional<fs::path> dossier_personnel() {
  if (auto home = absolu("HOME")) return home;
  return absolu("USERPROFILE");
}

}  // namespace vrix::commun
