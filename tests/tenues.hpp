#pragma once

// What the scenarios assert of the runtimes: no handler kept a worker past
// the limit (test builds time each one and journal the holds).
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vrix::essai {

inline constexpr std::string_view LIGNE_TENUE = "runtime : un travail a tenu un fil";

// The journal's lines where a runtime reported a held worker.
inline std::vector<std::string> tenues(const std::string& journal) {
  std::vector<std::string> r;
  std::istringstream flux(journal);
  for (std::string l; std::getline(flux, l);)
    if (l.find(LIGNE_TENUE) != std::string::npos) r.push_back(l);
  return r;
}

}  // namespace vrix::essai
