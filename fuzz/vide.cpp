// The working set's change pass takes the anchor the system hands back and
// the seen file left by an earlier pass; any bytes may be either.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/texte.hpp"
#include "fichiers/extension/enumerateurs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix::extension;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);

  // The first 32 bytes stand for the digest, the whole input for the anchor.
  const auto ancre = texte.substr(0, std::min<std::size_t>(32, texte.size()));
  const auto debut = Vide::debut(texte, ancre);
  if (debut != 0 && (texte.size() <= ancre.size() || texte[ancre.size()] != '#')) __builtin_trap();
  if (Vide::debut(ancre, ancre) != 0) __builtin_trap();

  const auto vus = vus_du_document(texte);
  const std::vector<std::string> presents = {"r:Live", "p:P1", "n:A"};
  const auto s = suppressions(vus, presents, {"l:P1", "p:P1"}, {}, {"n:A", "n:B"});
  for (const auto* liste : {&s.repris, &s.rest}) {
    for (const auto& id : *liste) {
      if (std::ranges::find(presents, id) != presents.end()) __builtin_trap();
    }
    const auto composee = [](const std::string& id) { return vrix::texte::composee(id); };
    if (!std::ranges::is_sorted(*liste, {}, composee)) __builtin_trap();
  }
  // A seen file written back reads as the same identifiers, sorted once each.
  if (auto doc = document_vus(vus)) {
    if (vus_du_document(*doc) != tries(vus)) __builtin_trap();
  }
  return 0;
}
