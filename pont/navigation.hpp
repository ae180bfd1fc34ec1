#pragma once

#include <string>
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::navigation {

// scheme://host/path ("?" for no host), a path over 80 bytes cut to its first
// 80 characters followed by "…"; an address that does not parse comes back as it is.
std::string adresse_courte(std::string_view adresse);

}  // namespace vrix::navigation

namespace vrix::main {

// Whether the main window may show an address itself; asked for every
// navigation of its main frame and every request to open a window.
bool politique_navigation(Appli& app, std::string_view adresse);

}  // namespace vrix::main
