// The arrangement's command file holds whatever the user typed, and the site's
// rows whatever the service sends: any bytes for the one, any JSON for the other.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dossiers/rangement_accord.hpp"
#include "dossiers/rangement_moteur.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto c = rangement::lire_commande(texte);
  if (c.argument.size() > texte.size()) __builtin_trap();
  if (c.genre == rangement::Commande::Genre::Annoncer && c.argument.find_first_not_of("+0123456789") != std::string::npos)
    __builtin_trap();
  // A quoted text holds no raw control byte.
  for (const char x : rangement::cite(texte)) {
    if (static_cast<unsigned char>(x) < 0x20) __builtin_trap();
  }
  const auto j = nlohmann::json::parse(texte, nullptr, false);
  if (j.is_array()) {
    const rest::Lignes lignes(j.begin(), j.end());
    for (const auto& [id, p] : rangement::construire_arbre(lignes, lignes, "2025-03-07")) {
      if (p.dossiers.size() > rangement::NOMS_MAX) __builtin_trap();
    }
  }
  return 0;
}
