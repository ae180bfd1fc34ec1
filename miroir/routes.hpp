#pragma once

// The bridge routes through which the site's page reads the mirror.
namespace vrix {
class Appli;
}

namespace vrix::miroir {

void installer_routes(Appli& app);

}  // namespace vrix::miroir
