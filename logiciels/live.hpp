#pragma once

// Which set Ableton Live has open, read from Live's own log.
#include <filesystem>
#include <optional>
#include <string>

namespace vrix::live {

namespace fs = std::filesystem;

struct EtatLive {
  enum class Genre {
    Absent,   // no process named exactly "Live"
    Inconnu,  // Live runs, its set cannot be told
    Ouvert,   // Live runs with this set loaded last
  };
  Genre genre = Genre::Absent;
  fs::path chemin{};  // Ouvert only
  bool operator==(const EtatLive&) const = default;
};

// Blocks: runs `pgrep` and reads up to 1 MiB of Live's log.
EtatLive session_ouverte();
// The same, from the home folder given (none: unknown) once Live is known to run.
EtatLive session_ouverte_sous(const std::optional<fs::path>& maison);

}  // namespace vrix::live
