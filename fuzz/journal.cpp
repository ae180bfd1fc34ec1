// The journal's redaction and the reader of queued lines see arbitrary text.
#include <cstdint>
#include <string_view>

#include "service/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  (void)vrix::journal::masquer_secrets(texte);
  (void)vrix::journal::est_alerte(texte);
  (void)vrix::journal::lire_ligne(texte);
  return 0;
}
