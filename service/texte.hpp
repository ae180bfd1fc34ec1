#pragma once

#include <string_view>

namespace vrix::texte {

// True when the bytes form valid UTF-8 (no overlong forms, no surrogates).
bool utf8_valide(std::string_view octets);

// Drops trailing ASCII white space.
std::string_view sans_blancs_finaux(std::string_view t);

}  // namespace vrix::texte
