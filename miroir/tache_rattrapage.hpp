#pragma once

// Every six hours: a catch-up of every followed folder, then the place steps.
#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// One cycle; the launch table repeats it. Skipped while the mirror task is
// scheduled, which runs its own catch-up.
asio::awaitable<void> tache_rattrapage(Appli& app);

}  // namespace vrix::miroir
