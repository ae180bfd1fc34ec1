// A second launch's message arrives from another process over the socket.
#include <cstdint>
#include <string_view>

#include "plateforme/instance_unique.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  (void)vrix::plateforme::InstanceUnique::lire_message(texte);
  return 0;
}
