// The settings page's bodies come from the page: any bytes. Each reader
// answers what it read or a refusal text, never anything else.
#include <cstdint>
#include <string_view>

#include "base/texte.hpp"
#include "pont/reglages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto r = vrix::pont::verifier_reglages(texte); !r && r.error().empty()) __builtin_trap();
  if (auto r = vrix::pont::lire_choix_dossier(texte); !r) {
    if (r.error().empty()) __builtin_trap();
  } else if (vrix::texte::debut(r->titre, 200) != r->titre || !vrix::texte::utf8_valide(r->titre)) {
    __builtin_trap();
  }
  return 0;
}
