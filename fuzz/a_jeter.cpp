// The queue of deletions the site refused, read line by line as the replay does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/texte.hpp"
#include "dossiers/suivi_mac_rejeu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  while (!texte.empty()) {
    const auto fin = texte.find('\n');
    if (const auto a = suivi_mac::lire_a_jeter(texte.substr(0, fin))) {
      // A record written back reads the same, its texts being valid.
      const bool valide = texte::utf8_valide(a->chemin) && texte::utf8_valide(a->fichier);
      if (valide && suivi_mac::lire_a_jeter(suivi_mac::ligne_a_jeter(*a)) != a) __builtin_trap();
    }
    if (fin == std::string_view::npos) break;
    texte.remove_prefix(fin + 1);
  }
  return 0;
}
