// config.json, the route's body, the login page and its chunks all come from
// disk or the network. Input: the project reference on the first line, then
// the text.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "service/config.hpp"
#include "service/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view tout(reinterpret_cast<const char*>(donnees), taille);
  const auto fin = tout.find('\n');
  const std::string_view reference = tout.substr(0, fin);
  const std::string_view texte = fin == std::string_view::npos ? std::string_view{} : tout.substr(fin + 1);

  if (auto g = vrix::config::lire_gardee(texte)) {
    auto relu = vrix::config::lire_gardee(vrix::config::ecrire_gardee(*g));
    // What the reader took is valid UTF-8, so it is written back unchanged.
    if (!relu || relu->reference != g->reference || relu->cle != g->cle) __builtin_trap();
  }
  (void)vrix::commun::lire_json_strict(texte);
  if (auto cle = vrix::config::cle_de_route(texte, reference)) {
    if (!vrix::config::est_cle_anon(*cle, reference)) __builtin_trap();
  }
  for (const auto& m : vrix::config::morceaux_du_site(texte)) {
    if (!m.starts_with("/_next/static/chunks/") || !m.ends_with(".js")) __builtin_trap();
  }
  if (auto cle = vrix::config::trouver_cle_anon(texte, reference)) {
    if (std::count(cle->begin(), cle->end(), '.') != 2 || !vrix::config::est_cle_anon(*cle, reference)) __builtin_trap();
  }
  (void)vrix::config::est_cle_anon(texte, reference);
  return 0;
}
