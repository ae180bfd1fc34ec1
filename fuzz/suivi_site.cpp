// The site's project journal and the follow-up's cursor file are outside
// input: rows of any shape from the network, a cursor file a crash or a hand
// may have left in any state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dossiers/suivi_site.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix::suivi_site;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);

  // A cursor read is written back the same.
  if (const auto curseur = curseur_du_texte(texte)) {
    if (curseur_du_texte(texte_du_curseur(*curseur)) != curseur) __builtin_trap();
  }

  const auto j = nlohmann::json::parse(texte, nullptr, false);
  if (j.is_discarded()) return 0;
  const auto lignes = j.is_array() ? j : nlohmann::json::array({j});
  std::vector<Evenement> evenements;
  for (const auto& l : lignes) {
    const auto e = evenement_de_ligne(l);
    if (!e) continue;
    // What a row gives is what the row holds.
    if (!l.at("id").is_number_unsigned() || l.at("id").get<std::uint64_t>() != e->id) __builtin_trap();
    if (!l.at("objet").is_string() || !l.at("action").is_string()) __builtin_trap();
    evenements.push_back(*e);
  }
  (void)concerne_le_mac(evenements);
  return 0;
}
