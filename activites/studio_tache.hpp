#pragma once

// The studio task: once per launch a control that the studio's filed
// projects lie in its own folders, then the full pass every ten minutes
// while the studio's settings file is present and active.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::studio {

inline constexpr std::chrono::seconds ATTENTE_CONTROLE{60};
inline constexpr std::chrono::seconds ATTENTE_PREMIERE_PASSE{180};
inline constexpr std::chrono::seconds PERIODE_PASSE{600};

inline constexpr std::string_view LIGNE_ALERTE = "studio : ALERTE « {} » est rangé dans un dossier hors du studio ({})";
inline constexpr std::string_view LIGNE_CONTROLE =
    "studio : contrôle des dossiers, {} projets rangés, tous dans les dossiers du studio";
inline constexpr std::string_view LIGNE_CONTROLE_IMPOSSIBLE = "studio : contrôle des dossiers impossible ({})";
inline constexpr std::string_view LIGNE_PAUSE_PASSE = "studio : pause ({}), reprise dans 10 min";

// Only reports in the journal; nothing, or the first failure's text.
asio::awaitable<std::optional<std::string>> controle_dossiers(Appli& app);

// Never returns: started once at launch.
asio::awaitable<void> boucle(Appli& app);

}  // namespace vrix::studio
