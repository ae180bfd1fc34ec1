#pragma once

#include <span>
#include <string_view>

namespace vrix::configuration::integre {

// A file compiled into the program: its path with one leading "/" and its bytes.
struct Fichier {
  std::string_view chemin;
  std::string_view octets;
};

// Generated at build time (cmake/integrer.cmake), sorted by path.
std::span<const Fichier> magasin_pages();  // interface/
std::span<const Fichier> scripts_cadre();  // app/configuration/scripts/
std::span<const Fichier> icones();         // app/configuration/icone/ (raw RGBA)

}  // namespace vrix::configuration::integre
