#pragma once

// Ordered JSON objects built in place.
#include <cstddef>

#include <nlohmann/json.hpp>

namespace vrix::commun {

// An empty object with room for `cles` members: an ordered object that grows
// copies its members (their keys are const), whatever large value they hold.
inline nlohmann::ordered_json objet_ordonne(std::size_t cles) {
  auto o = nlohmann::ordered_json::object();
  o.get_ref<nlohmann::ordered_json::object_t&>().reserve(cles);
  return o;
}

}  // namespace vrix::commun
