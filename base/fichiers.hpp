#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vrix::fichiers {

namespace fs = std::filesystem;

// Appended to the whole target name during an atomic replacement, followed by
// the writer's process and thread numbers.
inline constexpr std::string_view SUFFIXE_ECRITURE = ".ecriture";

// The temporary name of the calling writer: `<cible>.ecriture.<pid>.<tid>`, so
// that two writers of one target never write the same file.
fs::path nom_temporaire(const fs::path& cible);

// Writes and syncs the writer's temporary file without renaming it; answers its path.
// The temporary files of `cible` that dead writers left go first.
std::expected<fs::path, std::error_code> ecrire_temporaire(const fs::path& cible,
                                                           std::string_view octets);

// Removes what writers killed between create and rename left beside `cible`:
// its temporary files whose process is gone.
void balayer_temporaires(const fs::path& cible);
// The same for every target in `dossier` (its own entries only).
void balayer_dossier(const fs::path& dossier);

// Syncs the folder that holds `cible`, so that a rename into it reaches the disk.
std::expected<void, std::error_code> synchroniser_dossier(const fs::path& cible);

// Atomic replacement: a reader finds the old or the new content, never half of it.
std::expected<void, std::error_code> ecrire_atomique(const fs::path& cible,
                                                     std::string_view octets);

// The same for a secret: the temporary file is created anew, 0600 before its
// first byte, and never through a symbolic link.
std::expected<void, std::error_code> ecrire_atomique_prive(const fs::path& cible,
                                                           std::string_view octets);

// Forces a file's data, or a folder's entries, to permanent storage.
std::expected<void, std::error_code> synchroniser(const fs::path& chemin);
// Forces everything written to the file system that holds `chemin`: one
// flush for many files where one each would make the disk wait for each.
std::expected<void, std::error_code> synchroniser_systeme(const fs::path& chemin);

// The whole content of a file; none when it cannot be opened or read to the end.
std::optional<std::string> lire_tout(const fs::path& chemin);
// The same with the system's reason, for callers that tell "absent" from "unreadable".
std::expected<std::string, std::error_code> lire_entier(const fs::path& chemin);

}  // namespace vrix::fichiers
