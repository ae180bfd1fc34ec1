#include "service/base64.hpp"

#include <array>
#include <cstdint>

namespace vrix::base64 {

namespace {

constexpr std::int8_t HORS = -1;

constexpr std::array<std::int8_t, 256> table(Alphabet a) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = HORS;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t[a == Alphabet::Url ? '-' : '+'] = 62;
  t[a == Alphabet::Url ? '_' : '/'] = 63;
  return t;
}

constexpr auto STANDARD = table(Alphabet::Standard);
constexpr auto URL = table(Alphabet::Url);

}  // namespace

std::optional<std::string> decoder(std::string_view texte, Alphabet alphabet, Remplissage remplissage) {
  if (remplissage == Remplissage::Canonique) {
    if (texte.size() % 4 != 0) return std::nullopt;
    // At most two "=": a third is refused as a byte outside the alphabet.
    std::size_t egaux = 0;
    while (egaux < 2 && egaux < texte.size() && texte[texte.size() - 1 - egaux] == '=') ++egaux;
    texte.remove_suffix(egaux);
  }
  if (texte.size() % 4 == 1) return std::nullopt;
  const auto& t = alphabet == Alphabet::Url ? URL : STANDARD;
  std::string sortie;
  sortie.reserve(texte.size() / 4 * 3 + 2);
  std::uint32_t tampon = 0;
  int bits = 0;
  for (unsigned char c : texte) {
    const std::int8_t v = t[c];
    if (v == HORS) return std::nullopt;
    tampon = (tampon << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      sortie.push_back(static_cast<char>((tampon >> bits) & 0xFF));
    }
  }
  // The bits after the last whole byte must be zero.
  if ((tampon & ((1u << bits) - 1)) != 0) return std::nullopt;
  return sortie;
}

}  // namespace vrix::base64
