#include <cstdlib>

#include "service/commun.hpp"

namespace vrix::commun {

std::optional<fs::path> dossier_personnel() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profil = std::getenv("USERPROFILE")) return fs::path(profil);
  return std::nullopt;
}

}  // namespace vrix::commun
