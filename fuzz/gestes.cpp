// The arrangement's undo log comes from disk, where a cut write or another
// program may have left anything.
#include <cstdint>
#include <string>
#include <string_view>

#include "dossiers/rangement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix::rangement;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto gestes = lire_gestes(texte);
  // Each gesture read is written back on one line and read again the same.
  std::string reecrit;
  for (auto it = gestes.rbegin(); it != gestes.rend(); ++it) {
    const std::string ligne = ligne_de_geste(*it);
    if (ligne.find('\n') != std::string::npos || lire_geste(ligne) != *it) __builtin_trap();
    reecrit += ligne + "\n";
  }
  if (lire_gestes(reecrit) != gestes) __builtin_trap();
  return 0;
}
