#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vrix::banc {

// Sizes between 4 KiB and 4 MiB, most of them small, summing to about `total`.
inline std::vector<std::uint64_t> tailles(std::size_t n, std::uint64_t total) {
  std::mt19937 g(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> brut(n);
  for (auto& t : brut) t = std::pow(1000.0, u(g) * u(g));
  double echelle = static_cast<double>(total) / (4096.0 * static_cast<double>(n));
  std::vector<std::uint64_t> r(n);
  for (int tour = 0; tour < 20; ++tour) {
    std::uint64_t somme = 0;
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(4096.0 * brut[i] * echelle), 4096, 4u << 20);
      somme += r[i];
    }
    echelle *= static_cast<double>(total) / static_cast<double>(somme);
  }
  return r;
}

}  // namespace vrix::banc
