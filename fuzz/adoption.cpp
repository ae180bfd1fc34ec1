// The file of projects adoption leaves alone may hold anything a crash, a
// full disk or a hand left there: any bytes read as a set of ids.
#include <cstdint>
#include <string>
#include <string_view>

#include "dossiers/adoption.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto ids = adoption::ignorees_du_texte(texte);
  std::size_t octets = 0;
  for (const auto& id : ids) octets += id.size();
  if (octets > texte.size()) __builtin_trap();
  // What is written reads back the same.
  if (adoption::ignorees_du_texte(adoption::texte_des_ignorees(ids)) != ids) __builtin_trap();
  return 0;
}
