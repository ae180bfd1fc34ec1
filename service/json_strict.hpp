#pragma once

// The JSON reader for files whose format forbids a repeated key: nlohmann
// keeps the last one silently, which would let a second "reference" win.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrix::commun {

// None when the text is not exactly one JSON value or an object repeats a key.
std::optional<nlohmann::json> lire_json_strict(std::string_view texte);

}  // namespace vrix::commun
