#pragma once

#include <optional>

#include "plateforme/horloge.hpp"

namespace vrix::reseau {

// The start of the current outage on the monotonic clock; none means online.
struct Reseau {
  std::optional<plateforme::Horloge::instant_t> coupe_depuis;
};

}  // namespace vrix::reseau
