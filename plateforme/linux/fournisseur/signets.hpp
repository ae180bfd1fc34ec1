#pragma once

// The file manager's sidebar: each mounted location is a line of the GTK
// bookmarks file while its activity lasts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

namespace vrix::plateforme::fournisseur {

// $XDG_CONFIG_HOME/gtk-3.0/bookmarks (else under <home>/.config); none
// without an absolute home.
std::optional<std::filesystem::path> fichier_signets(const std::optional<std::filesystem::path>& maison);

// The line of a location: "file://<location> VRIX <nom>".
std::string ligne_signet(const std::filesystem::path& lieu, std::string_view nom);

// Adds the location's line, or replaces the one it has (a renamed activity);
// the user's other lines stay as they are.
Resultat<void> ajouter_signet(const std::filesystem::path& fichier, const std::filesystem::path& lieu,
                              std::string_view nom);
// Removes the location's line; nothing to do when there is none.
Resultat<void> retirer_signet(const std::filesystem::path& fichier, const std::filesystem::path& lieu);

}  // namespace vrix::plateforme::fournisseur
