// A bridge body comes from the page: any bytes. The reader answers a body or
// a refusal, and a title it keeps is never longer than 200 characters.
#include <cstdint>
#include <string_view>

#include "base/texte.hpp"
#include "pont/corps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  for (bool requis : {false, true}) {
    auto lu = vrix::pont::lire_corps(texte, requis);
    if (!lu) continue;
    if (vrix::texte::debut(lu->titre, 200) != lu->titre) __builtin_trap();
    if (requis && !lu->projet) __builtin_trap();
  }
  return 0;
}
