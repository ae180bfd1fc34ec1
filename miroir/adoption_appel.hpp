#pragma once

// Adoption sits above the mirror: the download pass reaches it through a
// function installed at start-up. Nothing installed: the pass does without.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// One adoption pass of the organisation's followed folder; the failure's text.
using AppelAdoption =
    std::function<asio::awaitable<std::optional<std::string>>(Appli&, std::string, std::filesystem::path)>;

void installer_adoption(Appli& app, AppelAdoption appel);
AppelAdoption adoption_installee(Appli& app);

}  // namespace vrix::miroir
