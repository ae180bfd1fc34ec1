#pragma once

#include <cstdint>
#include <cstdlib>

namespace vrix::banc {

// A size from the environment, so that a quick run can measure less.
inline std::uint64_t reglage(const char* nom, std::uint64_t defaut) {
  const char* v = std::getenv(nom);
  return v ? std::strtoull(v, nullptr, 10) : defaut;
}

}  // namespace vrix::banc
