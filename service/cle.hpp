#pragma once

#include <optional>
#include <string>

namespace vrix::config {

// The remembered public key of a project reference.
struct CleGardee {
  std::string reference;
  std::string cle;
};

// The last key found or read; empty at start.
struct Cle {
  std::optional<CleGardee> gardee;
};

}  // namespace vrix::config
