#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vrix {
class Appli;
}

namespace vrix::fichiers {

namespace fs = std::filesystem;

// The app-group container shared with the Finder extension and the domain tool.
inline constexpr std::string_view GROUPE = "QX3TB7LW2N.app.vrix.radivo";
// Appended to the whole target name during an atomic replacement, followed by
// the writer's process and thread numbers.
inline constexpr std::string_view SUFFIXE_ECRITURE = ".ecriture";

// The data folder joined with `nom`, creating the folder first; none when the
// folder cannot be resolved or created.
std::optional<fs::path> chemin(Appli& app, std::string_view nom);

// The temporary name of the calling writer: `<cible>.ecriture.<pid>.<tid>`, so
// that two writers of one target never write the same file.
fs::path nom_temporaire(const fs::path& cible);

// Writes and syncs the writer's temporary file without renaming it; answers its path.
std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible,
                                                           std::string_view octets);

// Atomic replacement: a reader finds the old or the new content, never half of it.
std::expected<void, std::error_code> ecrire_atomique(const fs::path& cible,
                                                     std::string_view octets);

// The French text shown when a disk write fails (logged first).
std::string message_disque(Appli& app, std::error_code erreur);

// The bundle root: the executable's third parent, when its extension is "app".
std::optional<fs::path> racine_paquet();
std::optional<fs::path> racine_paquet_de(const fs::path& executable);

// The Finder extension folder is a directory under the bundle root.
bool extension_finder();
bool extension_finder_sous(const std::optional<fs::path>& racine);

// The app-group container under the home folder; none without a home. Not created here.
std::optional<fs::path> conteneur_partage();

}  // namespace vrix::fichiers
