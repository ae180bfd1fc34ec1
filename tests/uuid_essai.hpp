#pragma once

// Identifiers of rows a test makes by number: UUIDs in form, ordered as
// their numbers are.
#include <cstddef>
#include <cstdio>
#include <string>

namespace vrix::essai {

inline std::string uuid_numero(std::size_t i) {
  char id[48];  // room for any size_t, so the text is never cut
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
  return id;
}

}  // namespace vrix::essai
