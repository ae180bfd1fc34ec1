#pragma once

// Process-wide values that the layers below `app/` read and `app/` writes.
#include <atomic>
#include <cstdint>

namespace vrix::barre {

// The upload rate the menu-bar status estimates, in whole bytes per second.
inline std::atomic<std::uint64_t> debit{0};

}  // namespace vrix::barre
