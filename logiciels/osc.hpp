#pragma once

// The OSC 1.0 wire format of the Live link: AbletonOSC's requests built,
// its replies read, over UDP on the loopback interface only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrix::ableton {

struct Entier {
  std::int32_t valeur = 0;
  bool operator==(const Entier&) const = default;
};
struct Reel {
  float valeur = 0;
  bool operator==(const Reel&) const = default;
};
struct Texte {
  std::string valeur;
  bool operator==(const Texte&) const = default;
};
struct Booleen {
  bool valeur = false;
  bool operator==(const Booleen&) const = default;
};
// "N", and every tag this link does not read.
struct Rien {
  bool operator==(const Rien&) const = default;
};
using ArgOsc = std::variant<Entier, Reel, Texte, Booleen, Rien>;

struct MessageOsc {
  std::string adresse;
  std::vector<ArgOsc> args;
  bool operator==(const MessageOsc&) const = default;
};

// A UDP endpoint on IPv4 loopback.
struct Extremite {
  std::string_view hote;
  std::uint16_t port = 0;
};
// Fixed by AbletonOSC, not settings; the link takes them as parameters so that
// tests can use ports of their own.
inline constexpr Extremite ABLETON_OSC{"127.0.0.1", 11000};
inline constexpr Extremite APPLI_OSC{"127.0.0.1", 11001};

using Octets = std::vector<std::uint8_t>;

// The bytes, then NULs up to the next multiple of 4: always at least one.
void pousser_chaine_osc(Octets& tampon, std::string_view octets);
// Address, type tags and arguments; never fails.
Octets message_osc(std::string_view adresse, std::span<const ArgOsc> args = {});
// None: the datagram is not usable. Bytes after the last argument are ignored.
std::optional<MessageOsc> lire_osc(std::span<const std::uint8_t> datagramme);

}  // namespace vrix::ableton

namespace vrix::rendu {

// The string at `position` up to its NUL (invalid UTF-8 as U+FFFD); moves
// `position` to the first 4-byte boundary after the NUL. None without a NUL
// before the end, or from a position at or past the end.
std::optional<std::string> lire_chaine_osc(std::span<const std::uint8_t> datagramme, std::size_t& position);

}  // namespace vrix::rendu
