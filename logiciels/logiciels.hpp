#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/programmes.hpp"

namespace vrix::logiciels {

namespace fs = std::filesystem;

// On Linux: the XDG application folders ($XDG_DATA_HOME, then each of
// $XDG_DATA_DIRS), then "/Applications" and the home folder's "Applications".
std::vector<fs::path> dossiers_applications();
// The "Name" of a desktop entry's [Desktop Entry] group, escapes read; none
// when the file cannot be read or has none.
std::optional<std::string> nom_entree_bureau(const fs::path& fichier);
std::optional<std::string> nom_entree_bureau(std::istream& contenu);
// Entries of one level of the folders: "<prefix>….app", or a ".desktop" file
// whose "Name" begins with a prefix (case aside); the greatest path of the
// first folder that has one.
std::optional<fs::path> application(std::span<const std::string_view> applications,
                                    const std::vector<fs::path>& dossiers);
bool est_installe(const std::vector<fs::path>& dossiers, std::span<const std::string_view> applications);
std::vector<const Logiciel*> installes();

const Logiciel* prefere(const std::map<std::string, std::uint64_t, std::less<>>& comptes,
                        const std::vector<const Logiciel*>& liste);

std::optional<std::size_t> choisir_session(std::string_view nom_voulu, const std::vector<fs::path>& sessions);
bool hors_live(const std::vector<fs::path>& sessions, std::size_t i);

}  // namespace vrix::logiciels
