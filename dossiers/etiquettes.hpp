#pragma once

// The application's coloured tags on the user's files and folders. Only the
// tags whose name begins with "VRIX " are the application's; the user's
// other tags are kept as they are, in their order. Blocking: callers run it
// on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::etiquettes {

namespace fs = std::filesystem;

// The file manager's tags: a binary property list holding one array of
// strings "{name}\n{colour}".
inline constexpr std::string_view ATTRIBUT = "user.com.apple.metadata:_kMDItemUserTags";
// What begins the name of every tag of the application (case-sensitive).
inline constexpr std::string_view PREFIXE = "VRIX ";

struct Etiquette {
  std::string nom;
  std::uint8_t couleur = 0;
};

// The attribute's raw value on the path itself; none without the attribute.
std::expected<std::optional<std::string>, std::error_code> lire(const fs::path& chemin);

// Leaves on the item the user's tags and, when given, this one tag of the
// application. Nothing is written when the tags would not change, nor on an
// item that is gone, a cloud placeholder, or whose tags cannot be read or
// understood: those are successes. A link gets the tags itself, never its target.
Resultat<void> poser(Appli& app, const fs::path& chemin, const std::optional<Etiquette>& etiquette);

}  // namespace vrix::etiquettes
