#pragma once

// The settings of every followed organisation read again: here, beside the
// mirror's states, because the store below is consulted by the mirror.
#include <nlohmann/json.hpp>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::reglages {

// Each followed organisation in turn; a failure is logged once per message.
asio::awaitable<void> rafraichir(Appli& app);

// The body of the local window's `reglages_import` once its guard passed:
// refreshed settings, project id → automatic import.
asio::awaitable<nlohmann::json> commande_import(Appli& app);

}  // namespace vrix::reglages
