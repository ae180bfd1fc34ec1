#pragma once

// What the mirror tells the service about the files of linked projects that
// are still not on it.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/echecs.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_NON_MONTES = "non-montes-signales.json";

// Project id → the item list last accepted for it, as compact JSON text;
// empty for a missing or damaged file.
std::map<std::string, std::string> lire_non_montes_signales(Appli& app);

// For each linked project under `racine` (only those of `projets` when
// given), the files of `fichiers` not on the site, with their reasons, sent
// with `signaler_non_montes` when the list changed or a retry was asked.
asio::awaitable<void> signaler_echecs(Appli& app, fs::path racine, std::span<const FichierLocal> fichiers,
                                      std::optional<std::vector<std::string>> projets);

}  // namespace vrix::miroir
