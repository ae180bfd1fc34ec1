#pragma once

// An application of the build's settings with small runtimes and no service:
// what the benchmarks of local work measure against.
#include <memory>
#include <utility>

#include "noyau/appli.hpp"
#include "noyau/reglages.hpp"

namespace vrix::banc {

inline std::unique_ptr<Appli> appli_locale(int fils = 1) {
  Appli::Options o;
  o.reglages = Reglages::de_construction();
  o.fils = fils;
  o.fils_bloquants = 1;
  return std::make_unique<Appli>(std::move(o));
}

}  // namespace vrix::banc
