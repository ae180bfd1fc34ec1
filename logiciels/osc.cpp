/*
 * Turns OSC messages into bytes and datagrams back into messages. The writer lays down the
 * address, then the tag string, then the argument data; each piece is a multiple of 4 bytes long,
 * so the next one starts aligned. The reader goes through the same parts with one shared cursor,
 * `position`, which each helper moves past what it consumed. An argument cut short makes the whole
 * datagram unusable rather than giving a partial message.
 */
#include "logiciels/osc.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/texte.hpp"

namespace vrix::rendu {

std::optional<std::string> lire_chaine_osc(std::span<const std::uint8_t> datagramme, std::size_t& position) {
  if (position >= datagramme.size()) return std::nullopt;
  const auto debut = datagramme.begin() + static_cast<std::ptrdiff_t>(position);
  const auto nul = std::find(debut, datagramme.end(), std::uint8_t{0});
  if (nul == datagramme.end()) return std::nullopt;
  const std::string_view octets(reinterpret_cast<const char*>(&*debut), static_cast<std::size_t>(nul - debut));
  const auto indice_nul = static_cast<std::size_t>(nul - datagramme.begin());
  // Alignment counts from the start of the datagram, not of the string. A NUL at 8 gives 12 even
  // in a datagram of 10 bytes, so whoever reads next must accept a position past the end.
  position = indice_nul / 4 * 4 + 4;
  return texte::remplacer_invalides(octets);
}

}  // namespace vrix::rendu

namespace vrix::ableton {

namespace {

void pousser_mot(Octets& tampon, std::uint32_t mot) {
  for (int decalage = 24; decalage >= 0; decalage -= 8) tampon.push_back(static_cast<std::uint8_t>(mot >> decalage));
}

// Big-endian, or none when the bytes run past the end.
template <class T>
std::optional<T> lire_nombre(std::span<const std::uint8_t> d, std::size_t& position) {
  // The first test keeps the subtraction from wrapping, since a string read before can leave the
  // position past the end.
  if (position > d.size() || d.size() - position < sizeof(T)) return std::nullopt;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | d[position + i]);
  position += sizeof(T);
  return v;
}

// Narrowed as the hardware does, without the cast's undefined overflow.
float en_float(double x) {
  // Infinities and NaN go to the plain cast, which is defined for them; 1e39 becomes infinity and
  // -1e39 its negative.
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(std::signbit(x) ? -1 : 1));
  }
  return static_cast<float>(x);
}

}  // namespace

void pousser_chaine_osc(Octets& tampon, std::string_view octets) {
  tampon.insert(tampon.end(), octets.begin(), octets.end());
  // 10 bytes take 2 NULs and 32 take 4. Only the string's length counts, so the result is aligned
  // only if the buffer was before the call.
  const std::size_t nuls = 4 - octets.size() % 4;
  tampon.insert(tampon.end(), nuls, std::uint8_t{0});
}

Octets message_osc(std::string_view adresse, std::span<const ArgOsc> args) {
  Octets sortie;
  pousser_chaine_osc(sortie, adresse);
  std::string etiquettes = ",";
  for (const auto& a : args) {
    // An alternative added to ArgOsc without a branch here would still compile, but get no tag,
    // and the tags would no longer match the arguments.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Entier>) etiquettes += 'i';
          if constexpr (std::is_same_v<T, Reel>) etiquettes += 'f';
          if constexpr (std::is_same_v<T, Texte>) etiquettes += 's';
          if constexpr (std::is_same_v<T, Booleen>) etiquettes += v.valeur ? 'T' : 'F';
          if constexpr (std::is_same_v<T, Rien>) etiquettes += 'N';
        },
        a);
  }
  pousser_chaine_osc(sortie, etiquettes);
  // A second pass, because the tags all come before the data. Booleen and Rien are complete in
  // their tag and write nothing here.
  for (const auto& a : args) {
    if (const auto* e = std::get_if<Entier>(&a)) pousser_mot(sortie, static_cast<std::uint32_t>(e->valeur));
    if (const auto* r = std::get_if<Reel>(&a)) pousser_mot(sortie, std::bit_cast<std::uint32_t>(r->valeur));
    if (const auto* t = std::get_if<Texte>(&a)) pousser_chaine_osc(sortie, t->valeur);
  }
  return sortie;
}

std::optional<MessageOsc> lire_osc(std::span<const std::uint8_t> d) {
  std::size_t position = 0;
  auto adresse = rendu::lire_chaine_osc(d, position);
  if (!adresse) return std::nullopt;
  MessageOsc m{std::move(*adresse), {}};
  // "/live/test" and its 2 NULs end at 12, the datagram's size: a message without arguments, not
  // an error.
  if (position >= d.size()) return m;
  const auto etiquettes = rendu::lire_chaine_osc(d, position);
  if (!etiquettes) return std::nullopt;

  // Tags are read as characters: the text is valid UTF-8 once read.
  const auto* s = reinterpret_cast<const std::uint8_t*>(etiquettes->data());
  const auto n = static_cast<std::int32_t>(etiquettes->size());
  std::int32_t i = 0;
  bool premier = true;
  while (i < n) {
    UChar32 c;
    // Moves `i` past a whole character, so "é" counts as one unknown tag and not as two.
    U8_NEXT(s, i, n, c);
    if (premier) {
      premier = false;
      continue;
    }
    switch (c) {
      case 'i': {
        auto v = lire_nombre<std::uint32_t>(d, position);
        if (!v) return std::nullopt;
        m.args.emplace_back(Entier{static_cast<std::int32_t>(*v)});
        break;
      }
      case 'h': {
        auto v = lire_nombre<std::uint64_t>(d, position);
        if (!v) return std::nullopt;
        // Keeps the low 32 bits: 2^32 + 7 is read as 7.
        m.args.emplace_back(Entier{static_cast<std::int32_t>(static_cast<std::uint32_t>(*v))});
        break;
      }
      case 'f': {
        auto v = lire_nombre<std::uint32_t>(d, position);
        if (!v) return std::nullopt;
        m.args.emplace_back(Reel{std::bit_cast<float>(*v)});
        break;
      }
      case 'd': {
        auto v = lire_nombre<std::uint64_t>(d, position);
        if (!v) return std::nullopt;
        m.args.emplace_back(Reel{en_float(std::bit_cast<double>(*v))});
        break;
      }
      case 's': {
        auto t = rendu::lire_chaine_osc(d, position);
        if (!t) return std::nullopt;
        m.args.emplace_back(Texte{std::move(*t)});
        break;
      }
      case 'T': m.args.emplace_back(Booleen{true}); break;
      case 'F': m.args.emplace_back(Booleen{false}); break;
      case 'b': {
        // A blob: its size, then its bytes padded to 4; read past, never kept.
        auto taille = lire_nombre<std::uint32_t>(d, position);
        // A size with its top bit set, negative as an int32, is refused, and so is one larger than
        // the bytes left.
        if (!taille || *taille > 0x7fffffffU || d.size() - std::min(position, d.size()) < *taille) {
          return std::nullopt;
        }
        // 5 bytes move the position by 8. If the padding is absent at the end, the position passes
        // the end and only a later tag with data fails.
        position += (static_cast<std::size_t>(*taille) + 3) / 4 * 4;
        m.args.emplace_back(Rien{});
        break;
      }
      // Takes no bytes: with the tags ",zi" the `i` reads the first four bytes of data.
      default: m.args.emplace_back(Rien{}); break;
    }
  }
  return m;
}

}  // namespace vrix::ableton
