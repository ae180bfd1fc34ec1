#pragma once

// What Live has open, as a value: the mirror decides on it without reaching
// up to the music programs' folder, which reads it from Live's own log.
#include <filesystem>

namespace vrix::live {

struct EtatLive {
  enum class Genre {
    Absent,   // no process named exactly "Live"
    Inconnu,  // Live runs, its set cannot be told
    Ouvert,   // Live runs with this set loaded last
  };
  Genre genre = Genre::Absent;
  std::filesystem::path chemin{};  // Ouvert only
  bool operator==(const EtatLive&) const = default;
};

}  // namespace vrix::live
