// Unicode helpers over ICU: case mapping, white space, UTF-8 decoding.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/texte.hpp"

namespace vrix::texte {

namespace {

constexpr char32_t REMPLACEMENT = 0xFFFD;

bool tout_ascii(std::string_view t) {
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Runs an ICU conversion into `sortie`, growing it once when ICU asks for more room.
template <class Chaine, class Appel>
Chaine convertir(std::size_t place, Appel appel) {
  Chaine sortie(place + 1, typename Chaine::value_type{});
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t longueur = appel(sortie, err);
    if (err == U_BUFFER_OVERFLOW_ERROR || err == U_STRING_NOT_TERMINATED_WARNING) {
      sortie.assign(static_cast<std::size_t>(longueur) + 1, typename Chaine::value_type{});
      continue;
    }
    if (U_FAILURE(err)) return {};
    sortie.resize(static_cast<std::size_t>(longueur));
    return sortie;
  }
}

std::u16string vers_utf16(std::string_view t) {
  return convertir<std::u16string>(t.size(), [&](std::u16string& s, UErrorCode& err) {
    int32_t longueur = 0;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(s.data()), static_cast<int32_t>(s.size()), &longueur, t.data(),
                         static_cast<int32_t>(t.size()), REMPLACEMENT, nullptr, &err);
    return longueur;
  });
}

std::string depuis_utf16(std::u16string_view t) {
  return convertir<std::string>(t.size() * 3, [&](std::string& s, UErrorCode& err) {
    int32_t longueur = 0;
    u_strToUTF8WithSub(s.data(), static_cast<int32_t>(s.size()), &longueur, reinterpret_cast<const UChar*>(t.data()),
                       static_cast<int32_t>(t.size()), REMPLACEMENT, nullptr, &err);
    return longueur;
  });
}

}  // namespace

std::u32string vers_utf32(std::string_view t) {
  std::u32string sortie;
  sortie.reserve(t.size());
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const auto n = static_cast<int32_t>(t.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    sortie.push_back(c < 0 ? REMPLACEMENT : static_cast<char32_t>(c));
  }
  return sortie;
}

void ajouter_utf8(std::string& sortie, char32_t c) {
  uint8_t octets[U8_MAX_LENGTH];
  int32_t i = 0;
  UBool erreur = false;
  U8_APPEND(octets, i, U8_MAX_LENGTH, static_cast<UChar32>(c), erreur);
  if (erreur) {
    i = 0;
    U8_APPEND_UNSAFE(octets, i, static_cast<UChar32>(REMPLACEMENT));
  }
  sortie.append(reinterpret_cast<const char*>(octets), static_cast<std::size_t>(i));
}

std::string depuis_utf32(std::u32string_view t) {
  std::string sortie;
  sortie.reserve(t.size());
  for (char32_t c : t) ajouter_utf8(sortie, c);
  return sortie;
}

std::string remplacer_invalides(std::string_view octets) {
  if (utf8_valide(octets)) return std::string(octets);
  return depuis_utf32(vers_utf32(octets));
}

std::string minuscules(std::string_view t) {
  if (tout_ascii(t)) return minuscules_ascii(t);
  const std::u16string source = vers_utf16(t);
  const auto bas = convertir<std::u16string>(source.size() + 8, [&](std::u16string& s, UErrorCode& err) {
    return u_strToLower(reinterpret_cast<UChar*>(s.data()), static_cast<int32_t>(s.size()),
                        reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()), "", &err);
  });
  return depuis_utf16(bas);
}

std::string composee(std::string_view t) {
  if (tout_ascii(t)) return std::string(t);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err)) return std::string(t);
  const std::u16string source = vers_utf16(t);
  const auto forme = convertir<std::u16string>(source.size() + 8, [&](std::u16string& s, UErrorCode& e) {
    return unorm2_normalize(nfc, reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                            reinterpret_cast<UChar*>(s.data()), static_cast<int32_t>(s.size()), &e);
  });
  return depuis_utf16(forme);
}

std::string minuscules_ascii(std::string_view t) {
  std::string sortie(t);
  for (char& c : sortie) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return sortie;
}

bool egal_sans_casse_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool finit_par_sans_casse_ascii(std::string_view t, std::string_view fin) {
  return t.size() >= fin.size() && egal_sans_casse_ascii(t.substr(t.size() - fin.size()), fin);
}

bool est_blanc(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool est_alphanumerique(char32_t c) {
  if (c < 0x80) return alphanumerique_ascii(static_cast<char>(c));
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(u);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view rogner_debut(std::string_view t) {
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const auto n = static_cast<int32_t>(t.size());
  int32_t i = 0;
  while (i < n) {
    int32_t debut = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return t.substr(static_cast<std::size_t>(debut));
  }
  return t.substr(t.size());
}

std::string_view rogner_fin(std::string_view t) {
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  int32_t i = static_cast<int32_t>(t.size());
  while (i > 0) {
    int32_t fin = i;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return t.substr(0, static_cast<std::size_t>(fin));
  }
  return t.substr(0, 0);
}

std::string_view rogner(std::string_view t) { return rogner_fin(rogner_debut(t)); }

std::vector<std::string_view> mots(std::string_view t) {
  std::vector<std::string_view> sortie;
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const auto n = static_cast<int32_t>(t.size());
  int32_t i = 0;
  int32_t debut = -1;
  while (i < n) {
    int32_t ici = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool blanc = c >= 0 && u_isUWhiteSpace(c);
    if (blanc && debut >= 0) {
      sortie.push_back(t.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(ici - debut)));
      debut = -1;
    } else if (!blanc && debut < 0) {
      debut = ici;
    }
  }
  if (debut >= 0) sortie.push_back(t.substr(static_cast<std::size_t>(debut)));
  return sortie;
}

}  // namespace vrix::texte
