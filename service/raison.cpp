/*
 * Shortens an error text by keeping only what stands before the earliest of three marks.
 */
#include "service/raison.hpp"

#include <algorithm>
#include <array>

namespace vrix::miroir {

std::string raison_courte(std::string_view texte) {
  static constexpr std::array<std::string_view, 3> MARQUES = {" [POST ", " [PUT ", " : error "};
  std::size_t coupe = texte.size();
  // An absent mark gives npos, which min discards, so a text without marks stays whole.
  for (auto m : MARQUES) coupe = std::min(coupe, texte.find(m));
  return std::string(texte.substr(0, coupe));
}

}  // namespace vrix::miroir
