#pragma once

// The music program the user works with: read from the user's account on
// the site, and guessed once from this computer for a user who never chose.
#include "base/asio.hpp"
#include "service/programmes.hpp"

namespace vrix {
class Appli;
}

namespace vrix::mon_logiciel {

using logiciels::Logiciel;

inline constexpr std::string_view NOM_ENVOYE = "mon-logiciel-envoye.json";

// The first program of the user's list on the site; none on any failure.
asio::awaitable<const Logiciel*> lire_mes_logiciels(Appli& app);

// When the profile names no preferred program, sends the program guessed
// from what is installed and from the local projects. Every failure ends it
// silently.
asio::awaitable<void> deviner_et_envoyer(Appli& app);

}  // namespace vrix::mon_logiciel
