#pragma once

// The JSON reader for files whose format forbids a repeated key: nlohmann
// keeps the last one silently, which would let a second "reference" win.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix::commun {

// None when the text is not exactly one JSON value or an object repeats a key.
std::optional<nlohmann::json> lire_json_strict(std::string_view texte);

// The member `cle` of an object as a list of texts; none when it is missing,
// not an array, or holds anything but strings.
std::optional<std::vector<std::string>> textes_du_membre(const nlohmann::json& objet, std::string_view cle);

}  // namespace vrix::commun
