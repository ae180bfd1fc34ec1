#pragma once

// The one base64 reader: strict, each caller names the alphabet and the
// padding it accepts, and anything else is refused.
#include <optional>
#include <string>
#include <string_view>

namespace vrix::base64 {

enum class Alphabet {
  Standard,  // "+" and "/"
  Url,       // "-" and "_"
};

enum class Remplissage {
  Sans,       // no "=" at all, a length that is not 1 more than a multiple of 4
  Canonique,  // a multiple of 4, exactly the "=" the last group needs
};

// None on any byte outside the alphabet, a misplaced or missing "=", or
// leftover bits that are not zero (only one text encodes given bytes).
std::optional<std::string> decoder(std::string_view texte, Alphabet alphabet, Remplissage remplissage);

}  // namespace vrix::base64
