#include "base/texte.hpp"

namespace vrix::texte {

bool utf8_valide(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t longueur;
    unsigned char min2 = 0x80;
    unsigned char max2 = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      longueur = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      longueur = 3;
      if (c == 0xE0) min2 = 0xA0;
      if (c == 0xED) max2 = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      longueur = 4;
      if (c == 0xF0) min2 = 0x90;
      if (c == 0xF4) max2 = 0x8F;
    } else {
      return false;
    }
    if (i + longueur > n) return false;
    const auto c2 = static_cast<unsigned char>(s[i + 1]);
    if (c2 < min2 || c2 > max2) return false;
    for (std::size_t k = 2; k < longueur; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += longueur;
  }
  return true;
}

std::string_view sans_blancs_finaux(std::string_view t) {
  while (!t.empty()) {
    char c = t.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
    t.remove_suffix(1);
  }
  return t;
}

bool est_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!chiffre_ascii(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string_view debut(std::string_view t, std::size_t n) {
  std::size_t i = 0;
  for (; i < t.size(); ++i) {
    // Only lead bytes start a code point.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 && n-- == 0) break;
  }
  return t.substr(0, i);
}

}  // namespace vrix::texte
