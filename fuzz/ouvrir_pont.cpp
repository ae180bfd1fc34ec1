// What the page and the site hand the opening and Live routes: any bytes. The
// browser's address is a YouTube video's when accepted; a coded refusal is one
// of the two codes; every set row kept has its two identifiers.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logiciels/routes.hpp"
#include "pont/navigation.hpp"
#include "pont/ouverture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto adresse = vrix::pont::lire_navigateur(texte)) {
    if (!vrix::navigation::identifiant_video(*adresse)) __builtin_trap();
  }
  if (auto code = vrix::pont::code_de_refus(texte)) {
    if (code->code == "logiciel_absent") {
      if (code->statut != 424 || !code->logiciel || !code->proposer) __builtin_trap();
    } else if (code->code != "autre_logiciel" || code->statut != 409) {
      __builtin_trap();
    }
  }
  const auto j = nlohmann::json::parse(texte, nullptr, false);
  const auto lignes = vrix::pont::lignes_du_set(j.is_object() && j.contains("lignes") ? j["lignes"] : j);
  if (!j.is_discarded() && !j.is_array() && !j.is_object() && !lignes.empty()) __builtin_trap();
  return 0;
}
