// Answers of the service read for rows: the per-project settings and the
// current versions of site files. Each input, when it parses as JSON, goes to
// both readers.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "miroir/rendre.hpp"
#include "service/reglages_projets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto valeur = nlohmann::json::parse(texte, nullptr, false);
  if (valeur.is_discarded()) return 0;
  (void)vrix::reglages::lire_lignes(valeur);
  if (valeur.is_array()) (void)vrix::miroir::versions_courantes(valeur.get<vrix::rest::Lignes>());
  return 0;
}
