// The file tags' attribute comes from the user's files. Input: the
// attribute's value, read as a binary property list of strings.
#include <cstdint>
#include <string_view>

#include "base/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view octets(reinterpret_cast<const char*>(donnees), taille);
  const auto textes = vrix::plist::lire_textes(octets);
  if (!textes) return 0;
  // What was read is written again and reads back the same: the tags the
  // user had come out of a rewrite unchanged.
  const auto ecrits = vrix::plist::ecrire_textes(*textes);
  if (!ecrits) __builtin_trap();
  const auto relus = vrix::plist::lire_textes(*ecrits);
  if (!relus || *relus != *textes) __builtin_trap();
  return 0;
}
