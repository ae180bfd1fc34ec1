// The access check and the store see addresses and origins that pages cause:
// "key\nwindow\norigin" per input.
#include <cstdint>
#include <string_view>

#include "app/configuration/capacites.hpp"
#include "app/configuration/magasin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  static const auto table = *vrix::configuration::table_capacites("https://vrix.app");
  std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  auto couper = [&] {
    auto fin = texte.find('\n');
    auto morceau = texte.substr(0, fin);
    texte = fin == std::string_view::npos ? std::string_view{} : texte.substr(fin + 1);
    return morceau;
  };
  auto cle = couper();
  auto fenetre = couper();
  auto origine = texte;
  (void)vrix::configuration::verifier_acces(table, cle, fenetre, origine);
  (void)vrix::configuration::origine_de(origine);
  (void)vrix::configuration::portee_opener_permet(table, origine);
  (void)vrix::configuration::MagasinPages::embarque().servir(origine);
  return 0;
}
