#pragma once

// The one-time repair of site titles that still carry their folder's
// " Project" or backup tail; "titres-project.json" records it and ends it for good.
#include <string_view>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::titres {

inline constexpr std::string_view NOM_MARQUE = "titres-project.json";

// Never fails: a run that could not read an activity's titles leaves no
// marker, so the next launch repairs what still matches.
asio::awaitable<void> retirer_project(Appli& app);

}  // namespace vrix::titres
