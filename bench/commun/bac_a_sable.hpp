#pragma once

// A benchmark's own folder under /tmp, with the home and XDG folders of the
// process inside it, so that nothing it writes reaches the user's folders.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrix::banc {

// "/tmp/vrix-banc-<nom>-XXXXXX" made; HOME is its "maison", XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_CONFIG_HOME its "donnees", "cache" and "config".
inline std::filesystem::path bac_a_sable(std::string_view nom) {
  std::string modele = "/tmp/vrix-banc-" + std::string(nom) + "-XXXXXX";
  if (::mkdtemp(modele.data()) == nullptr) throw std::runtime_error("dossier temporaire");
  const std::filesystem::path racine = modele;
  ::setenv("HOME", (racine / "maison").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (racine / "donnees").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (racine / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (racine / "config").c_str(), 1);
  return racine;
}

}  // namespace vrix::banc
