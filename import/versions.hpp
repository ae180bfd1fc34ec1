#pragma once

// The versions the site keeps of a file sent from here: the file's record,
// its version rows, and the two local forms of a version's date.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::versions {

// One version as the site lists it (not the mirror's `miroir::VersionSite`).
struct VersionSite {
  std::uint32_t version_no = 0;
  std::string created_at{};     // as the site gives it
  std::uint64_t size_bytes = 0;  // 0 when the site gives no non-negative integer
  bool operator==(const VersionSite&) const = default;
};

struct Versions {
  std::uint32_t courante = 0;
  std::vector<VersionSite> liste{};  // in the site's order, highest number first
  bool operator==(const Versions&) const = default;
};

inline constexpr std::string_view LIBELLE = "Les versions se liront";
inline constexpr std::string_view PLUS_SUR_VRIX = "Ce fichier n'est plus sur VRIX.";

// The registry's record under exactly this path text (invalid UTF-8 replaced,
// no normalisation): a name written in another Unicode form finds nothing.
// The registry is read on the blocking pool.
asio::awaitable<std::optional<registre::Fiche>> fiche(Appli& app, std::string chemin);

// The file's current version and its versions on the site. A file gone from
// the site, or in its trash, is "Ce fichier n'est plus sur VRIX.".
asio::awaitable<Resultat<Versions>> lire(Appli& app, std::string fichier);

// "dd/mm HH:MM" to show and "dd-mm HHhMM" for a file name, at `decalage` from
// UTC; none when `created_at` is no date-time with its offset.
std::optional<std::pair<std::string, std::string>> dates(std::string_view created_at, std::chrono::seconds decalage);

}  // namespace vrix::versions
