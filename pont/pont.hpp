#pragma once

#include "plateforme/bureau.hpp"
#include "service/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::pont {

// The answer to one request of the page bridge's scheme; always one.
asio::awaitable<plateforme::ReponseSchema> repondre(Appli& app, plateforme::RequeteSchema requete);

}  // namespace vrix::pont
