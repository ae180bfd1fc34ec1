#pragma once

#include <string>
#include <string_view>

namespace vrix::navigation {

// scheme://host/path with the path cut to 80 characters followed by "…";
// an address that does not parse comes back as it is.
std::string adresse_courte(std::string_view adresse);

}  // namespace vrix::navigation
