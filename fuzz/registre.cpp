// dossier.json comes from disk, where anything may have been left.
#include <cstdint>
#include <string_view>

#include "service/registre.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  auto lu = vrix::registre::analyser(texte);
  if (!lu) return 0;
  if (lu->illisible) __builtin_trap();
  // What was read is written back and read again unchanged.
  const auto ecrit = vrix::registre::serialiser(*lu);
  auto relu = vrix::registre::analyser(ecrit);
  if (!relu || !(*relu == *lu) || vrix::registre::serialiser(*relu) != ecrit) __builtin_trap();
  return 0;
}
