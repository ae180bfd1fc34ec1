#pragma once

// The JSON reader for files whose format forbids a repeated key: nlohmann
// keeps the last one silently, which would let a second "reference" win.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix::commun {

// None when the text is not exactly one JSON value or an object repeats a key.
std::optional<nlohmann::json> lire_json_strict(std::string_view texte);

// The fields of a record written either as an object holding these keys
// (other keys ignored) or as an array of exactly these values in this order;
// none when a key is missing or the value is neither.
template <std::size_t N>
std::optional<std::array<nlohmann::json*, N>> champs_du_record(nlohmann::json& valeur,
                                                              const std::array<std::string_view, N>& noms) {
  std::array<nlohmann::json*, N> champs{};
  if (valeur.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = valeur.find(noms[i]);
      if (it == valeur.end()) return std::nullopt;
      champs[i] = &*it;
    }
  } else if (valeur.is_array() && valeur.size() == N) {
    for (std::size_t i = 0; i < N; ++i) champs[i] = &valeur[i];
  } else {
    return std::nullopt;
  }
  return champs;
}

// The member `cle` of an object as a list of texts; none when it is missing,
// not an array, or holds anything but strings.
std::optional<std::vector<std::string>> textes_du_membre(const nlohmann::json& objet, std::string_view cle);

}  // namespace vrix::commun
