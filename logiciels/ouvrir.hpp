#pragma once

// Opening a project: the pieces around an opening.
#include <string>
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

inline constexpr std::string_view FINDER_EN_ECHEC = "Le Finder n'a pas pu l'ouvrir.";

// The reply to a failed request to show a folder: the system's reason goes
// to the journal, the user gets one sentence.
std::string echec_finder(Appli& app, std::string_view erreur);

}  // namespace vrix::ouvrir
