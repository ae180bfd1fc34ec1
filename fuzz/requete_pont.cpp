// The bridge's frame reads whatever a page or WebKit hands the scheme: any
// method, address, Origin header and body. It always decides, and lets
// nothing past the origin check but the site and the paint signal.
// Input: lines "method", "address", "site setting", then optionally
// "Origin" (absent: no header); the rest is the body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/pilote/lignes.hpp"
#include "pont/pont.hpp"

using vrix::fuzz::ligne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  namespace pont = vrix::pont;
  std::string_view reste(reinterpret_cast<const char*>(donnees), taille);
  const auto methode = ligne(reste);
  const auto adresse = ligne(reste);
  const std::string site(ligne(reste));
  vrix::plateforme::RequeteSchema requete;
  if (!reste.empty()) requete.entetes.emplace_back("Origin", std::string(ligne(reste)));
  const auto origine = pont::origine(requete);

  const auto a = pont::aiguiller(methode, adresse, origine, site);
  if (a.route && a.route != pont::Route::Peint && origine != site) __builtin_trap();
  if (!a.identifiant.empty() && !pont::est_uuid(a.identifiant)) __builtin_trap();
  if (a.ligne.find(" depuis ") == std::string::npos) __builtin_trap();
  for (const auto& s : pont::segments(adresse)) (void)pont::est_uuid(s);

  for (auto refus : {pont::Refus::Origine, pont::Refus::Methode, pont::Refus::SansRoute}) {
    (void)pont::reponse_refus(site, refus);
  }
  const auto corps = nlohmann::json::parse(reste, nullptr, false);
  if (!corps.is_discarded()) {
    const auto r = pont::reponse_json(site, 200, corps, true);
    if (!r.corps.empty() && nlohmann::json::parse(r.corps) != corps) __builtin_trap();
  }
  (void)pont::reponse_erreur(site, 502, reste, true);
  return 0;
}
