#pragma once

// The folder each activity follows on this computer: recording one under the
// folder rules, and forgetting it.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/resultat.hpp"
#include "service/activites.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

// Pretty with two spaces, no final line break, replaced atomically.
Resultat<void> ecrire_activites(Appli& app, const std::map<std::string, std::string>& activites);

// The first rule that refuses the folder answers; nothing is written then.
Resultat<void> choisir_dossier(Appli& app, std::string_view org, const std::filesystem::path& dossier);

// The records about the folder go; nothing on the disk moves.
Resultat<void> oublier(Appli& app, std::string_view org);

}  // namespace vrix::activite
