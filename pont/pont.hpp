#pragma once

#include <string_view>

#include "base/asio.hpp"
#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::pont {

// The scheme the site's pages reach the application through.
inline constexpr std::string_view SCHEMA = "vrix-bureau";
// How pages address it.
inline constexpr std::string_view ADRESSE = "vrix-bureau://";

// The answer to one request of the page bridge's scheme; always one.
asio::awaitable<plateforme::ReponseSchema> repondre(Appli& app, plateforme::RequeteSchema requete);

}  // namespace vrix::pont
