#pragma once

// What every layer may know of the main window and of the launch, set by the
// start-up in `app/`.
#include <atomic>
#include <string_view>

#include "base/unique.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::main {

inline constexpr std::string_view LIBELLE_PRINCIPALE = "principale";
// The launch instant, on the application's clock.
inline Unique<plateforme::Horloge::instant_t> LANCEMENT;
// The main window's last reported focus; the upload gate reads it.
inline std::atomic<bool> FOCUS_PRINCIPALE{false};

}  // namespace vrix::main
