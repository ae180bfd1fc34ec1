#pragma once

// The user's settings of the storage rule, kept in "stockage.json".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::stockage {

inline constexpr std::string_view NOM_REGLAGES = "stockage.json";

struct Reglages {
  bool actif = true;
  std::uint32_t delai_jours = 30;  // days without use before a project goes online only
  std::uint32_t limite_go = 0;     // gigabytes of 1,000,000,000 bytes; 0: no limit
  std::uint32_t derniers = 5;      // most recently used projects never freed
  bool operator==(const Reglages&) const = default;
};

// The record as an object (keys other than the four ignored, missing ones at
// their default) or as an array of up to four values in declaration order.
// No limit applied. The error text names "struct Reglages". A repeated key
// must be caught by the caller's reader: a parsed value no longer shows it.
Resultat<Reglages> decoder_reglages(const nlohmann::json& valeur);

// delai_jours 0 -> 1, above 365 -> 365; limite_go above 100000 -> 100000;
// derniers above 50 -> 50.
Reglages borner(Reglages r);

// "Reglages { actif: true, delai_jours: 30, limite_go: 0, derniers: 5 }".
std::string forme_debug(const Reglages& r);

// The four members in declaration order.
nlohmann::ordered_json en_json(const Reglages& r);

// Never fails: no data folder, no file, text that is not JSON, a repeated
// member or a value of the wrong type all give the defaults; then the limits.
Reglages lire_reglages(Appli& app);

// Pretty with a two-space indent, through the atomic replacement.
std::expected<void, std::error_code> enregistrer_reglages(const std::filesystem::path& chemin, const Reglages& r);

}  // namespace vrix::stockage
