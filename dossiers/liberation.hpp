#pragma once

// The one-time freeing of the library: the project folders listed by hand in
// "liberer-bibliotheque.json" whose every file the site holds identical are
// deleted for good, and what happened to each goes to
// "liberer-bibliotheque.fait.json", whose presence ends the pass for good.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_LIBERER = "liberer-bibliotheque.json";
inline constexpr std::string_view NOM_LIBERER_FAIT = "liberer-bibliotheque.fait.json";
// More recent than this many seconds, a set loaded or a file written keeps the folder.
inline constexpr std::uint64_t RECENT = 1'209'600;

struct Liberation {
  std::uint64_t projets = 0;
  std::uint64_t octets = 0;
  bool operator==(const Liberation&) const = default;
};

// Deletes a folder with everything in it, never following a link.
using Effacement = std::function<std::error_code(const fs::path&)>;
std::error_code effacer_dossier(const fs::path& dossier);

nlohmann::json ligne_gardee(std::string_view projet, const fs::path& dossier, std::string_view reste);

// Fails only when there is no data folder; a pass stopped at its start writes
// nothing and runs again at the next launch.
asio::awaitable<Resultat<Liberation>> liberer(Appli& app, Effacement effacer = effacer_dossier);

}  // namespace vrix::bibliotheque
