#pragma once

#include <string>
#include <vector>

namespace vrix::plateforme {

// The arguments this process was launched with, the program's name left out.
std::vector<std::string> arguments_lancement();

}  // namespace vrix::plateforme
