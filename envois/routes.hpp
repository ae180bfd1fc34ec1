#pragma once

// The bridge routes through which the site's page reads and feeds the upload queue.
namespace vrix {
class Appli;
}

namespace vrix::envois {

void installer_routes(Appli& app);

}  // namespace vrix::envois
