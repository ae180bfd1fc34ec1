#include "plateforme/renommer.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace vrix::plateforme {

std::error_code renommer_sans_remplacer(const std::filesystem::path& de, const std::filesystem::path& vers) {
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, vers.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code echanger(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace vrix::plateforme
