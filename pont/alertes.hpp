#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix::alertes {

// The service notifications kept from alertes.json; registered empty at start-up.
struct Alertes {
  std::optional<std::string> dernier_vu;
  std::vector<nlohmann::json> annonces;
  bool question_posee = false;
};

}  // namespace vrix::alertes
