#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace vrix::essai {

// Bytes that do not compress and that a seed gives back, for transfers
// compared whole.
inline std::string octets_pseudo_aleatoires(std::size_t n, unsigned graine) {
  std::mt19937 g(graine);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = g();
    for (std::size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

}  // namespace vrix::essai
