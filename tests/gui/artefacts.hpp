#pragma once

// Where the GUI tests leave their screenshots: VRIX_ARTEFACTS, else a
// folder of the system's temporary one.
#include <cstdlib>
#include <filesystem>

namespace vrix::essai {

inline std::filesystem::path artefacts() {
  const char* a = std::getenv("VRIX_ARTEFACTS");
  return a != nullptr ? std::filesystem::path(a) : std::filesystem::temp_directory_path() / "vrix-artefacts";
}

}  // namespace vrix::essai
