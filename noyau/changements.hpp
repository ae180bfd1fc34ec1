#pragma once

// The application's source of change notifications on folders: the system's
// unless a test put another before the first use.
#include <memory>

#include "plateforme/changements.hpp"

namespace vrix {

class Appli;

plateforme::Changements& changements(Appli& app);
void poser_changements(Appli& app, std::shared_ptr<plateforme::Changements> source);

}  // namespace vrix
