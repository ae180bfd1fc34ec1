#pragma once

#include <optional>
#include <string>

namespace vrix::maj {

// The version of the last update a check reported; empty at start.
struct Maj {
  std::optional<std::string> version;
};

}  // namespace vrix::maj
