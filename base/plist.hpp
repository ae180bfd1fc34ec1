#pragma once

// The binary property-list form of one array of strings (the standard
// format, UTF-16 for strings that are not ASCII), over libplist.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/resultat.hpp"

namespace vrix::plist {

// The strings of a binary property list whose top object is an array of
// strings, in order; none for anything else (another format, another top
// object, an element that is not a string, a string holding a NUL byte or
// not valid UTF-8, damaged bytes).
std::optional<std::vector<std::string>> lire_textes(std::string_view octets);

// The binary property list of that array; an error for a string that is not
// valid UTF-8 or holds a NUL byte, which the format cannot carry as given.
Resultat<std::string> ecrire_textes(const std::vector<std::string>& textes);

}  // namespace vrix::plist
