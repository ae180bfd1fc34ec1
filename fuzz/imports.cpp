// imports.json comes from disk: any bytes. What the reader takes is written
// back and read again unchanged.
#include <cstdint>
#include <string_view>

#include "import/importation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto envoyes = vrix::importation::lire_imports(texte)) {
    if (vrix::importation::lire_imports(vrix::importation::texte_imports(*envoyes)) != envoyes) __builtin_trap();
  }
  return 0;
}
