#include "pont/bannieres.hpp"

namespace vrix::bannieres {

bool poser(Appli&, const std::string&, const std::string&, const std::optional<std::string>&) { return false; }

}  // namespace vrix::bannieres
