#pragma once

#include <string_view>

namespace vrix::plateforme {

// Names the calling thread as the system shows it (cut to what it accepts).
void nommer_fil(std::string_view nom);

}  // namespace vrix::plateforme
