#pragma once

#include <string_view>

namespace vrix::fuzz {

// The next line of the input (without its "\n"), taken off the front.
inline std::string_view ligne(std::string_view& reste) {
  const auto fin = reste.find('\n');
  const auto l = reste.substr(0, fin);
  reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
  return l;
}

}  // namespace vrix::fuzz
