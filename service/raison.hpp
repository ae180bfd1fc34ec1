#pragma once

// Shared by the mirror and the upload queue, which may not include each other both ways.
#include <string>
#include <string_view>

namespace vrix::miroir {

// The text cut before its request details or low-level cause.
std::string raison_courte(std::string_view texte);

}  // namespace vrix::miroir
