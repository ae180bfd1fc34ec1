// The site's answers to the direct engine: any status, retry-after header and
// body. Every answer is read; what is read keeps to its bounds, and its body
// can always be written back into a message.
// Input: lines "status", "retry-after" (empty: no header); the rest is the body.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/texte.hpp"
#include "envois/depot_requetes.hpp"
#include "fuzz/pilote/lignes.hpp"

using vrix::fuzz::ligne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  namespace depot = vrix::depot;
  std::string_view reste(reinterpret_cast<const char*>(donnees), taille);
  const auto statut_texte = ligne(reste);
  const auto retry_after = ligne(reste);
  long statut = 0;
  std::from_chars(statut_texte.data(), statut_texte.data() + statut_texte.size(), statut);
  statut = statut < 0 || statut > 999 ? 500 : statut;

  vrix::main::Reponse brute;
  brute.statut = statut;
  if (!retry_after.empty()) brute.entetes.emplace_back("Retry-After", std::string(retry_after));
  brute.corps = std::string(reste);
  auto lu = depot::envoyer_requete(vrix::main::Issue(brute));
  if (!lu) __builtin_trap();
  const auto delai = depot::delai_retry_after(statut, brute.entete("retry-after"));
  if (delai && (*delai < 1 || *delai > 120)) __builtin_trap();
  if (delai.has_value() != (statut == 503)) __builtin_trap();
  const std::string message = depot::lire_refus(lu->statut, lu->corps);
  if (!vrix::texte::utf8_valide(message)) __builtin_trap();
  (void)lu->corps.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);

  if (auto o = depot::lire_ouverture(lu->corps)) {
    if (const auto* m = std::get_if<depot::Morceaux>(&*o)) {
      if (m->tailleMorceau == 0 || m->tailleMorceau > depot::TAILLE_MORCEAU_MAX) __builtin_trap();
    }
  }
  const std::string resume = depot::resumer_reponse(reste);
  if (!vrix::texte::utf8_valide(resume)) __builtin_trap();
  return 0;
}
