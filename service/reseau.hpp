#pragma once

#include <optional>

#include "plateforme/horloge.hpp"
#include "service/client_http.hpp"

namespace vrix::reseau {

// The start of the current outage on the monotonic clock; none means online.
struct Reseau {
  std::optional<plateforme::Horloge::instant_t> coupe_depuis;
};

// Whether the outcome of a request says the service could not be reached
// (true) or that it answered, whatever it said (false).
bool perte_reseau(const main::Issue& issue);

}  // namespace vrix::reseau
