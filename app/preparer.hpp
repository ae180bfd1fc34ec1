#pragma once

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

// The setup hook, run once when the event loop is ready.
Resultat<void> preparer(Appli& app);

}  // namespace vrix::main
