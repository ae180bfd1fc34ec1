#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vrix::essai {

// How many times `motif` stands in `texte`, overlaps counted: a journal line
// written once, or twice.
inline std::size_t occurrences(std::string_view texte, std::string_view motif) {
  std::size_t n = 0;
  for (auto p = texte.find(motif); p != std::string_view::npos; p = texte.find(motif, p + 1)) ++n;
  return n;
}

}  // namespace vrix::essai
