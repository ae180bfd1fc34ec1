#pragma once

// The renders page's view of the queue: for every waiting job, whether its
// set would be rendered and why not, when the set and its last export
// changed, an estimate, and the plug-ins the set uses that this computer lacks.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrix {
class Appli;
}

namespace vrix::rendu {

inline constexpr std::string_view RAISON_SORTI = "en attente du site (projet sorti)";
inline constexpr std::string_view RAISON_PLUGINS = "plugins manquants : ";
inline constexpr std::string_view RAISON_DECOCHE = "projet décoché";
inline constexpr std::string_view RAISON_NE_PAS_RENDRE = "ne pas rendre";
inline constexpr std::string_view RAISON_LIVE = "version live";
// Added to an export's length for the estimate of a render.
inline constexpr std::uint64_t MARGE_ESTIMATION_S = 30;

// Each component, the root "/" included, without accents and lower-cased,
// joined with "/": "/Users/Ana/Set.als" gives "//users/ana/set.als".
std::string cle_de_chemin(const std::filesystem::path& chemin);
// `a` before `b` by their lower-cased comparable names.
bool ordre_des_noms(std::string_view a, std::string_view b);

// Blocking: the view as one object; never fails, an unreadable input only
// empties its part.
nlohmann::ordered_json file_des_rendus(Appli& app);

}  // namespace vrix::rendu
