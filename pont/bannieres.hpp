#pragma once

#include <optional>
#include <string>

namespace vrix {
class Appli;
}

namespace vrix::bannieres {

// Posts a banner now: the body only when not empty, the link kept for a
// click. False when there is no notification centre to post to.
bool poser(Appli& app, const std::string& titre, const std::string& corps = {},
           const std::optional<std::string>& lien = std::nullopt);

}  // namespace vrix::bannieres
