#pragma once

// The alert lines queued by the journal go to the service as error reports.
#include <string_view>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::journal {

inline constexpr std::string_view PROCEDURE_ERREURS = "noter_erreurs_radivo";
// The system these reports come from.
inline constexpr std::string_view SYSTEME = "linux";

// One pass: the queued lines go in one call, then only the lines it sent
// leave the queue; lines queued meanwhile stay. Logs nothing.
asio::awaitable<void> envoyer_erreurs(Appli& app);

}  // namespace vrix::journal
