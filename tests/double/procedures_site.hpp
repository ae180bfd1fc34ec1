#pragma once

// The remote procedures the application calls and the double answers by
// itself, with the argument names each accepts: one list, which a test holds
// against the calls the application's sources make.
#include <map>
#include <set>
#include <string>

namespace vrix::essai::double_service {

const std::map<std::string, std::set<std::string>>& procedures_servies();

}  // namespace vrix::essai::double_service
