#pragma once

// Which set Ableton Live has open, read from Live's own log.
#include <filesystem>
#include <optional>
#include <string>

#include "service/etat_live.hpp"

namespace vrix {
class Appli;
}

namespace vrix::live {

namespace fs = std::filesystem;

// Blocks: reads the process list (a process named exactly "Live") and up to
// 1 MiB of Live's log.
EtatLive session_ouverte(Appli& app);
// The same, from the home folder given (none: unknown) once Live is known to run.
EtatLive session_ouverte_sous(const std::optional<fs::path>& maison);

}  // namespace vrix::live
