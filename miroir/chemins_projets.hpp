#pragma once

#include <string_view>

namespace vrix::miroir {

// A registry link (folder, project) names the project asked for and its
// folder is an existing directory (links followed).
bool nom_egal_et_present(std::string_view dossier, std::string_view projet_du_lien, std::string_view projet);

}  // namespace vrix::miroir
