#pragma once

// The sounds a project's Live sets take from outside its folder, and their
// copy into the project's "Samples/Imported".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::studio {

namespace fs = std::filesystem;

inline constexpr std::string_view MARQUE_CHEMIN = "<Path Value=\"";

// The text of the next set of the listing that reads (one level, listing
// order, extension "als" in any ASCII case); none once it is exhausted.
// Placeholders, sets that are not gzip, too large or not UTF-8 are passed
// over. Blocking.
std::optional<std::string> lire_set(Appli& app, fs::directory_iterator& listing);

// The absolute sound paths of one set that lie outside `projet`, sorted by
// components, neighbours deduplicated.
std::vector<fs::path> texte_xml(std::string_view texte, const fs::path& projet);

// Every set directly in the folder, set after set. Blocking.
std::vector<fs::path> chemins_des_sons(Appli& app, const fs::path& projet);

struct SonsCopies {
  std::uint64_t copies = 0;
  std::uint64_t au_nuage = 0;  // placeholders, never fetched
  bool operator==(const SonsCopies&) const = default;
};

// Copies each outside sound once into "Samples/Imported", never over an
// existing file; a candidate name of the same size counts as already there.
// Never fails as a whole, logs nothing. Blocking.
SonsCopies copier_sons_externes(Appli& app, const fs::path& projet);

}  // namespace vrix::studio
