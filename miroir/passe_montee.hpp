#pragma once

// One montée pass of an organisation's followed folder: what the done ledger
// does not hold goes to the site, four files at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

inline constexpr std::string_view PAS_DE_MIROIR = "pas de miroir";
inline constexpr std::string_view MIS_EN_PAUSE = "mis en pause";
inline constexpr std::string_view ACTIVITE_AILLEURS = "l'activité ne suit pas « {} » sur ce poste";
inline constexpr std::string_view ERREURS_DE_SUITE =
    "20 erreurs de suite ({}) : montée en pause, elle reprendra seule";

// More failures of one kind in a row than this pause the pass.
inline constexpr std::uint32_t ECHECS_TOLERES = 19;
inline constexpr std::size_t ENVOIS_SIMULTANES = 4;
// Kept free beyond a placeholder's size before it is brought down.
inline constexpr std::uint64_t PLACE_RESERVEE = 15'000'000'000;

// None when the pass ran to its end, else why it stopped. Only the mirror
// loop calls it, never twice at once for one organisation. When the mirror
// is switched off mid-pass the uploads still running stop at their next wait.
asio::awaitable<std::optional<std::string>> passe_montee(Appli& app, std::string org);

}  // namespace vrix::miroir
