/*
 * Checks the OSC codec in two ways: against bytes written out by hand, and against liblo on random
 * messages. The hand-written cases fix the padding, the layout of a built message, and what the
 * reader accepts or refuses. The random test builds the same message on both sides, compares the
 * bytes, then reads liblo's bytes back and compares the values. Literals with NULs inside carry
 * the `s` suffix, without which the conversion to a string would stop at the first NUL.
 */
#include "logiciels/osc.hpp"

#include <gtest/gtest.h>
#include <lo/lo.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace vrix::ableton {
namespace {

using namespace std::string_literals;

Octets octets(const std::string& s) { return Octets(s.begin(), s.end()); }

// The temporary bytes live until the call returns, and the message owns its strings, so nothing in
// the result points into them.
std::optional<MessageOsc> lire(const std::string& s) { return lire_osc(octets(s)); }

TEST(CodecOsc, BourrageDesChaines) {
  struct Cas {
    std::string chaine;
    std::size_t nuls;
  };
  const Cas cas[] = {
      {"/live/song/get/num_tracks", 3},  // 25 bytes
      {std::string(32, 'a'), 4},
      {"/live/test", 2},
      {"/live/te", 4},
      {"", 4},
      {"abc", 1},
  };
  for (const auto& c : cas) {
    // One byte already in the buffer shows that the text is appended and that the padding follows
    // the string's length, not the buffer's: "abc" still gets 1 NUL, though the buffer then holds
    // 5 bytes.
    Octets t = {0xff};
    pousser_chaine_osc(t, c.chaine);
    EXPECT_EQ(t, octets("\xff" + c.chaine + std::string(c.nuls, '\0'))) << c.chaine;
  }
}

TEST(CodecOsc, MessagesConstruits) {
  EXPECT_EQ(message_osc("/live/test"), octets("/live/test\0\0,\0\0\0"s));
  // 10 characters and 2 NULs, then the lone comma and 3 NULs: the tag string is written even
  // without arguments.
  EXPECT_EQ(message_osc("/live/test").size(), 16u);
  const ArgOsc un[] = {Entier{1}};
  EXPECT_EQ(message_osc("/a", un), octets("/a\0\0,i\0\0\0\0\0\1"s));
  const ArgOsc tous[] = {Entier{-2}, Reel{0.5f}, Texte{"é"}, Booleen{true}, Booleen{false}, Rien{}};
  // The tags with their comma are 7 characters and take 1 NUL. Then come -2 as ff ff ff fe, 0.5 as
  // 3f 00 00 00, and the two bytes of "é" with 2 NULs; T, F and N add nothing.
  EXPECT_EQ(message_osc("/x", tous), octets("/x\0\0,ifsTFN\0\xff\xff\xff\xfe\x3f\0\0\0\xc3\xa9\0\0"s));
}

TEST(CodecOsc, DatagrammesLus) {
  struct Cas {
    std::string nom;
    std::string datagramme;
    std::optional<MessageOsc> attendu;
  };
  // A nullopt marks a datagram that must be refused whole. In the blob that runs over, the literal
  // is split in two because `\x09` would otherwise take the letters "abcd" as further hex digits.
  const Cas cas[] = {
      {"adresse seule", "/live/test\0\0"s, MessageOsc{"/live/test", {}}},
      {"étiquettes vides", "/a\0\0,\0\0\0"s, MessageOsc{"/a", {}}},
      {"i puis N", "/a\0\0,iN\0\0\0\0\x2a"s, MessageOsc{"/a", {Entier{42}, Rien{}}}},
      {"i négatif", "/a\0\0,i\0\0\xff\xff\xff\xff"s, MessageOsc{"/a", {Entier{-1}}}},
      {"i sur 2 octets", "/a\0\0,i\0\0\0\1"s, std::nullopt},
      {"chaîne sans NUL", "/a\0\0,s\0\0abcd"s, std::nullopt},
      {"chaîne après la fin", "/a\0\0,ss\0ab\0"s, std::nullopt},
      {"adresse sans NUL", "/live"s, std::nullopt},
      {"vide", ""s, std::nullopt},
      {"d 0.5", "/a\0\0,d\0\0\x3f\xe0\0\0\0\0\0\0"s, MessageOsc{"/a", {Reel{0.5f}}}},
      {"d trop grand pour un float", "/a\0\0,d\0\0\x7f\xef\xff\xff\xff\xff\xff\xff"s,
       MessageOsc{"/a", {Reel{std::numeric_limits<float>::infinity()}}}},
      {"h 2^32 + 7", "/a\0\0,h\0\0\0\0\0\1\0\0\0\7"s, MessageOsc{"/a", {Entier{7}}}},
      {"h court", "/a\0\0,h\0\0\0\0\0\1\0\0\0"s, std::nullopt},
      {"f", "/a\0\0,f\0\0\xbf\x80\0\0"s, MessageOsc{"/a", {Reel{-1.0f}}}},
      {"UTF-8 invalide", "/a\0\0,s\0\0x\xff\0\0"s, MessageOsc{"/a", {Texte{"x\xef\xbf\xbd"}}}},
      {"T et F sans octets", "/a\0\0,TFi\0\0\0\0\0\0\0\3"s, MessageOsc{"/a", {Booleen{true}, Booleen{false}, Entier{3}}}},
      // What the tags' first character is does not matter, nor unknown letters,
      // nor bytes after the last argument.
      {"sans virgule", "/a\0\0xi\0\0\0\0\0\5"s, MessageOsc{"/a", {Entier{5}}}},
      {"lettre inconnue", "/a\0\0,zi\0\0\0\0\5"s, MessageOsc{"/a", {Rien{}, Entier{5}}}},
      {"octets en trop", "/a\0\0,i\0\0\0\0\0\5\1\2\3"s, MessageOsc{"/a", {Entier{5}}}},
      {"caractère de plusieurs octets", "/a\0\0,\xc3\xa9i\0\0\0\0\0\0\0\5"s, MessageOsc{"/a", {Rien{}, Entier{5}}}},
      // A blob is read past: what follows it keeps its place.
      {"blob puis i", "/a\0\0,bi\0\0\0\0\5abcde\0\0\0\0\0\0\x09"s, MessageOsc{"/a", {Rien{}, Entier{9}}}},
      {"blob vide puis i", "/a\0\0,bi\0\0\0\0\0\0\0\0\x09"s, MessageOsc{"/a", {Rien{}, Entier{9}}}},
      {"blob qui dépasse", "/a\0\0,b\0\0\0\0\0\x09" "abcd"s, std::nullopt},
      {"blob sans taille", "/a\0\0,b\0\0\0\0"s, std::nullopt},
      {"blob de taille négative", "/a\0\0,b\0\0\xff\xff\xff\xff"s, std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(lire(c.datagramme), c.attendu) << c.nom;
}

TEST(CodecOsc, LireUneChaine) {
  // 10 bytes, with NULs at 2, 3 and 8 and a last "x" at 9 that nothing ends.
  const Octets d = octets("ab\0\0cdef\0x"s);
  std::size_t position = 0;
  EXPECT_EQ(rendu::lire_chaine_osc(d, position), "ab");
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(rendu::lire_chaine_osc(d, position), "cdef");
  EXPECT_EQ(position, 12u);  // the boundary after the NUL, past the end
  EXPECT_EQ(rendu::lire_chaine_osc(d, position), std::nullopt);
  position = 9;
  EXPECT_EQ(rendu::lire_chaine_osc(d, position), std::nullopt);  // no NUL after
  // Starting on a NUL gives an empty string, and the position still moves, to 4, so a reader
  // cannot stay stuck on it.
  position = 2;
  EXPECT_EQ(rendu::lire_chaine_osc(d, position), "");
  EXPECT_EQ(position, 4u);
}

// liblo is an OSC peer we did not write: our messages are its bytes, and we
// read what it writes.
struct MessageLo {
  lo_message m = lo_message_new();
  // Runs on an early return from a failed ASSERT too, so the message is freed in that case as
  // well.
  ~MessageLo() { lo_message_free(m); }
};

// Floats are compared by their bits, since == would take 0.0 and -0.0 for the same value; the
// other kinds use their own equality.
bool memes_valeurs(const ArgOsc& a, const ArgOsc& b) {
  const auto* x = std::get_if<Reel>(&a);
  const auto* y = std::get_if<Reel>(&b);
  if (x && y) return std::bit_cast<std::uint32_t>(x->valeur) == std::bit_cast<std::uint32_t>(y->valeur);
  return a == b;
}

TEST(CodecOsc, MemesOctetsQueLiblo) {
  // A fixed seed gives the same draws on each run, so the try number in a failure message is
  // enough to find the case again.
  std::mt19937 g(80);
  const std::vector<std::string> textes = {"", "a", "ab", "abc", "abcd", "Café", "Été à Noël", "ü", "日本語",
                                           "Song A \u00b7 Chorus", "\t\"\\"};
  auto tirer = [&](std::uint32_t n) { return static_cast<std::uint32_t>(g() % n); };
  for (int essai = 0; essai < 400; ++essai) {
    // The address gets 0 to 11 letters after "/live", so 5 to 16 characters, which covers the four
    // possible paddings.
    std::string adresse = "/live";
    for (std::uint32_t i = tirer(12); i > 0; --i) adresse += static_cast<char>('a' + tirer(26));
    std::vector<ArgOsc> args;
    MessageLo lo;
    for (std::uint32_t i = tirer(7); i > 0; --i) {
      switch (tirer(6)) {
        case 0: {
          const auto v = static_cast<std::int32_t>(g());
          args.emplace_back(Entier{v});
          lo_message_add_int32(lo.m, v);
          break;
        }
        case 1: {
          // The mask clears the sign and the lowest exponent bit. The exponent can then never be
          // all ones, which rules out infinities and NaN; the sign is drawn on the next line.
          const float v = std::bit_cast<float>(static_cast<std::uint32_t>(g()) & 0x7f7fffffU);  // finite
          args.emplace_back(Reel{tirer(2) ? v : -v});
          // Taken back from the stored argument, so that both sides get the one sign that was
          // drawn.
          lo_message_add_float(lo.m, std::get<Reel>(args.back()).valeur);
          break;
        }
        case 2: {
          const auto& t = textes[tirer(static_cast<std::uint32_t>(textes.size()))];
          args.emplace_back(Texte{t});
          lo_message_add_string(lo.m, t.c_str());
          break;
        }
        case 3:
          args.emplace_back(Booleen{true});
          lo_message_add_true(lo.m);
          break;
        case 4:
          args.emplace_back(Booleen{false});
          lo_message_add_false(lo.m);
          break;
        default:
          args.emplace_back(Rien{});
          lo_message_add_nil(lo.m);
          break;
      }
    }
    std::size_t taille = 0;
    // With a null buffer liblo allocates the bytes itself and writes their count to `taille`; they
    // come from malloc, hence the release with free.
    std::unique_ptr<void, decltype(&std::free)> brut(lo_message_serialise(lo.m, adresse.c_str(), nullptr, &taille),
                                                     &std::free);
    ASSERT_NE(brut, nullptr);
    const auto* debut = static_cast<const std::uint8_t*>(brut.get());
    const Octets de_liblo(debut, debut + taille);
    // ASSERT rather than EXPECT: once the bytes differ, the reading below would add only noise.
    ASSERT_EQ(message_osc(adresse, args), de_liblo) << adresse << " (essai " << essai << ")";

    const auto lu = lire_osc(de_liblo);
    ASSERT_TRUE(lu.has_value()) << adresse;
    EXPECT_EQ(lu->adresse, adresse);
    ASSERT_EQ(lu->args.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_TRUE(memes_valeurs(lu->args[i], args[i])) << i;
  }
}

}  // namespace
}  // namespace vrix::ableton
