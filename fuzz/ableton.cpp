// A set's XML comes from whatever file carries the ".als" name: any bytes.
// Every reference found names a file and keeps at least one of its paths.
#include <cstdint>
#include <string_view>

#include "service/ableton.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  for (const auto& r : ableton::references_de_fichiers(texte)) {
    if (r.nom.empty() || r.nom == "." || r.nom == ".." || r.nom.find('/') != std::string::npos) __builtin_trap();
    if (!r.relatif && !r.absolu) __builtin_trap();
    if ((r.relatif && r.relatif->empty()) || (r.absolu && r.absolu->empty())) __builtin_trap();
  }
  (void)ableton::chemins_references(texte, "/dossier");
  if (ableton::desechapper_xml(texte).size() > texte.size()) __builtin_trap();
  if (auto v = ableton::valeur_attribut(texte, "<Path Value=\""); v && v->empty()) __builtin_trap();
  return 0;
}
