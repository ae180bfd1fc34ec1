#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrix::adresses {

namespace fs = std::filesystem;

// "file:///a%20b.wav" for an absolute path.
std::string de_fichier(const fs::path& absolu);

// The local path of a file address whose host is empty or "localhost"; none
// for any other address.
std::optional<fs::path> chemin_local(std::string_view adresse);

// The scheme of an address in lower case, without ":"; none when it has none.
std::optional<std::string> schema(std::string_view adresse);

// Scheme, host and path of an address, decoded; none when it does not parse.
struct Parties {
  std::string schema;
  std::string hote;
  std::optional<int> port;
  std::string chemin;
};
std::optional<Parties> decouper(std::string_view adresse);

// The serialized origin "scheme://host[:port]" of an address.
std::optional<std::string> origine(std::string_view adresse);

}  // namespace vrix::adresses
