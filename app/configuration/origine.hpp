#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plateforme/pages_locales.hpp"

namespace vrix::configuration {

// The local pages' origin: the embedded store served on the scheme "vrix-local".
using plateforme::ORIGINE_LOCALE;
using plateforme::SCHEMA_LOCAL;

// A serialized origin: scheme and host in lower case, and the port only when it
// is not the scheme's default.
struct Origine {
  std::string schema;
  std::string hote;
  std::string port;  // empty: the scheme's default

  std::string texte() const;
  bool operator==(const Origine&) const = default;
};

// The origin of an absolute address or of a serialized origin; none for a
// relative address, an opaque origin ("null") or text that does not parse.
std::optional<Origine> origine_de(std::string_view adresse);

// True when the address or origin is the local pages' origin.
bool est_locale(std::string_view adresse);

}  // namespace vrix::configuration
