#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrix::texte {

// True when the bytes form valid UTF-8 (no overlong forms, no surrogates).
bool utf8_valide(std::string_view octets);

// The first `n` code points of valid UTF-8 (all of it when shorter).
std::string_view debut(std::string_view t, std::size_t n);

// Drops trailing ASCII white space.
std::string_view sans_blancs_finaux(std::string_view t);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string remplacer_invalides(std::string_view octets);

// ASCII classes, whatever the locale.
constexpr bool chiffre_ascii(char c) { return c >= '0' && c <= '9'; }
constexpr bool lettre_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool alphanumerique_ascii(char c) { return lettre_ascii(c) || chiffre_ascii(c); }
// 8-4-4-4-12 hexadecimal digits, either case.
bool est_uuid(std::string_view t);

// Full Unicode lower-case mapping (context-sensitive, as ICU's root locale does it).
std::string minuscules(std::string_view t);
// Canonical composition (NFC): texts that differ only in how accents are
// written become the same bytes.
std::string composee(std::string_view t);
// Only A-Z mapped to a-z.
std::string minuscules_ascii(std::string_view t);
bool egal_sans_casse_ascii(std::string_view a, std::string_view b);
bool finit_par_sans_casse_ascii(std::string_view t, std::string_view fin);

// Unicode White_Space.
bool est_blanc(char32_t c);
// Unicode letters (Alphabetic) and numbers (Nd, Nl, No).
bool est_alphanumerique(char32_t c);
// Without Unicode white space at both ends (or only at the start / the end).
std::string_view rogner(std::string_view t);
std::string_view rogner_debut(std::string_view t);
std::string_view rogner_fin(std::string_view t);
// The runs of non-white-space characters, in order.
std::vector<std::string_view> mots(std::string_view t);

// Decodes UTF-8 into code points, invalid sequences as U+FFFD.
std::u32string vers_utf32(std::string_view t);
void ajouter_utf8(std::string& sortie, char32_t c);
std::string depuis_utf32(std::u32string_view t);

}  // namespace vrix::texte
