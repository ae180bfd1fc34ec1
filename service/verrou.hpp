#pragma once

// What the open-project lock and the session folders share of local time.
#include <chrono>
#include <optional>

namespace vrix {
class Appli;
}

namespace vrix::verrou {

// The computer's offset from UTC at the application clock's present moment,
// east positive; none when the system cannot give local time.
std::optional<std::chrono::seconds> decalage_local(Appli& app);

}  // namespace vrix::verrou
