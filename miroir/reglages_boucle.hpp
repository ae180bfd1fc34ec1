#pragma once

// The settings task: the per-project settings read again, and a catch-up of
// the projects whose « Réessayer » the user pressed on the site.
#include <chrono>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::reglages {

inline constexpr std::chrono::seconds PERIODE{120};
// While no read has succeeded yet (signed out, no followed folder).
inline constexpr std::chrono::seconds PERIODE_SANS_REGLAGES{10};

// One cycle; answers the wait before the next one. Nothing remembers the
// requests served: while the site keeps one, every cycle runs the catch-up.
asio::awaitable<std::chrono::seconds> boucle(Appli& app);

}  // namespace vrix::reglages
