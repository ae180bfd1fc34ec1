// A set's XML and the Audio Unit list's output are whatever bytes the files
// and the program give. Every reference found is named, of a known format,
// and only a VST3 one carries an identifier, in its fixed shape.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/texte.hpp"
#include "logiciels/plugins.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  for (const auto& r : plugins::references(texte)) {
    if (r.nom.empty()) __builtin_trap();
    if (r.genre != "VST" && r.genre != "VST3" && r.genre != "AU") __builtin_trap();
    if (r.uid && (r.genre != "VST3" || !texte::est_uuid(*r.uid) || texte::minuscules_ascii(*r.uid) != *r.uid)) {
      __builtin_trap();
    }
  }
  if (auto n = plugins::nom_auval(texte); n && (n->empty() || texte::rogner(*n) != *n)) __builtin_trap();
  if (auto v = plugins::valeur(texte, "Name"); v && v->empty()) __builtin_trap();
  for (char c : plugins::cle_de_nom(texte::remplacer_invalides(texte))) {
    if (static_cast<unsigned char>(c) < 0x80 && !texte::alphanumerique_ascii(c)) __builtin_trap();
  }
  return 0;
}
