#pragma once

// Which projects the storage pass freed, from its journal: the mirror's
// passes leave them online until the user asks for them again.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::stockage {

namespace fs = std::filesystem;

// Project id → its former folder, for each project whose last project line
// in the journal's text moved it (its quarantine folder is there, per
// `en_quarantaine`, or a deletion line names it) and that no later line
// asks for again. A line whose folder never moved, or came back, frees nothing.
std::map<std::string, fs::path> liberes_du_texte(std::string_view texte,
                                                const std::function<bool(const fs::path&)>& en_quarantaine);
// Blocking: the same from the data folder's `liberes.jsonl`.
std::map<std::string, fs::path> projets_liberes(Appli& app);
// Blocking: the user asks for the project again (`comment` says how); the
// passes may bring it down from the next one on.
Resultat<void> redemander(Appli& app, std::string_view projet, std::string_view comment);
// The journal line of a pass (`passe`) that left freed projects online; none when it left none.
void dire_laisses(Appli& app, std::string_view passe, const std::vector<std::string>& projets);

}  // namespace vrix::stockage
