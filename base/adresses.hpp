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

}  // namespace vrix::adresses
