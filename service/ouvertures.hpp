#pragma once

// Opening a project: the pieces around an opening.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "noyau/appli.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

inline constexpr std::string_view FINDER_EN_ECHEC = "Le Finder n'a pas pu l'ouvrir.";

// The reply to a failed request to show a folder: the system's reason goes
// to the journal, the user gets one sentence.
std::string echec_finder(Appli& app, std::string_view erreur);

// The project ids of the openings in progress, in the order they started;
// one project may appear more than once.
inline Partage<std::vector<std::string>> OUVERTURES_EN_COURS{std::vector<std::string>{}};

// The end of one opening of `projet`: its first entry in the list goes.
void fin_d_ouverture(const std::string& projet);

// True when a project being opened or transferred has its registered folder
// at, inside or above `chemin` (whole components, compared exactly). The
// registry is read only while some opening is in progress.
bool en_ouverture(Appli& app, const std::filesystem::path& chemin);

// On the background runtime, waits while a project opens (1 s at a time, at
// most 15 minutes) so the opening's downloads get the bandwidth; elsewhere
// returns at once.
asio::awaitable<void> ceder_a_l_ouverture(Appli& app);

// Whether the folder `place` may become the folder of `projet`: nothing when
// it may, else the refusal. `registre` is the registry's folder -> project
// map, looked up with the place's exact text; `vide` tells whether the place
// holds nothing (a place that does not exist is empty).
std::optional<std::string> verifier_place(const std::filesystem::path& place, std::string_view projet,
                                          const std::map<std::string, std::string>& registre, bool vide);

inline constexpr std::string_view NOM_OUVERTURES = "ouvertures.json";

// A file named `nom` in the data folder; none when that folder cannot be resolved.
std::optional<std::filesystem::path> fichier_de_donnees(Appli& app, std::string_view nom);

// Project id -> Unix seconds of its last recorded opening; empty when the
// file is missing, unreadable or not an object of unsigned integers.
std::map<std::string, std::uint64_t> lire_ouvertures(Appli& app);

// Records now as the last opening of `projet`, unless the recorded one is
// less than 600 s old; a failed write is ignored. Blocks: reads and writes.
void noter_ouverture(Appli& app, const std::string& projet);

// The path's parent folder is named "Exports", ASCII case aside; false when
// there is no parent or it has no name ("/", "..").
bool est_dans_exports(const std::filesystem::path& chemin);

}  // namespace vrix::ouvrir
