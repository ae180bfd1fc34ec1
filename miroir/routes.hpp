#pragma once

// The bridge routes through which the site's page reads the mirror.
namespace vrix {
class Appli;
}

namespace vrix::miroir {

void installer_routes(Appli& app);

}  // namespace vrix::miroir

namespace vrix::pont {

// One catch-up of every followed folder, on the background runtime; returns at once.
void relancer_rattrapage(Appli& app);

}  // namespace vrix::pont
