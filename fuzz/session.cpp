// The session reader sees whatever the site or a page left in the cookie
// store, and the token's expiry whatever the cookie held. Input: the site's
// host on the first line, then one cookie per line, "domain\tname\tvalue".
#include <cstdint>
#include <string_view>
#include <vector>

#include "service/base64.hpp"
#include "service/session.hpp"

namespace {

std::string_view couper(std::string_view& texte, char separateur) {
  const auto fin = texte.find(separateur);
  const auto morceau = texte.substr(0, fin);
  texte = fin == std::string_view::npos ? std::string_view{} : texte.substr(fin + 1);
  return morceau;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view tout(reinterpret_cast<const char*>(donnees), taille);
  std::string_view texte = tout;
  const std::string_view hote = couper(texte, '\n');
  std::vector<vrix::plateforme::Cookie> cookies;
  while (!texte.empty()) {
    std::string_view ligne = couper(texte, '\n');
    vrix::plateforme::Cookie c;
    c.domaine = couper(ligne, '\t');
    c.nom = couper(ligne, '\t');
    c.valeur = ligne;
    cookies.push_back(std::move(c));
  }
  if (auto s = vrix::session::depuis_cookies(cookies, hote)) {
    (void)vrix::session::expiration(s->jeton);
    if (!vrix::session::reference_valide(s->reference)) __builtin_trap();
  }
  (void)vrix::session::expiration(tout);
  using vrix::base64::Alphabet;
  using vrix::base64::Remplissage;
  for (auto a : {Alphabet::Standard, Alphabet::Url}) {
    for (auto r : {Remplissage::Sans, Remplissage::Canonique}) (void)vrix::base64::decoder(tout, a, r);
  }
  return 0;
}
