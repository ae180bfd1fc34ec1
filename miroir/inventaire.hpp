#pragma once

// What the storage rule weighs: the library's project folders on this
// computer with their size on disk and last use, the choice of those to put
// online only, and the storage view of the panel.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "miroir/reglages_stockage.hpp"

namespace vrix {
class Appli;
}

namespace vrix::stockage {

namespace fs = std::filesystem;

// Files in it show the program's own bookkeeping, not the user's work.
inline constexpr std::string_view DOSSIER_INFOS_LIVE = "Ableton Project Info";
// The quarantine of the storage pass, in the data folder.
inline constexpr std::string_view DOSSIER_QUARANTAINE = "liberes";

// One project folder of the library on this computer.
struct ProjetLocal {
  std::string projet;  // the site project id, key of the links file
  fs::path dossier;
  std::uint64_t octets = 0;   // bytes it occupies on disk
  std::uint64_t dernier = 0;  // last use, Unix seconds; 0 when nothing is known
  bool garde = false;         // the user keeps it on this computer
  bool operator==(const ProjetLocal&) const = default;
};

// (path of a Live set, Unix seconds of the log line that loaded it), duplicates kept.
using DocumentsRecents = std::vector<std::pair<fs::path, std::uint64_t>>;

// Blocking: walks every linked project folder under the library root.
std::vector<ProjetLocal> projets_du_mac(Appli& app);

// The ids to put online only, least recently used first.
std::vector<std::string> choisir(const std::vector<ProjetLocal>& inventaire, const Reglages& reglages,
                                 std::uint64_t maintenant);

// Block count of `stat` (links followed) times 512; 0 when `stat` fails.
std::uint64_t taille_sur_disque(const fs::path& chemin);

// ".DS_Store", "Thumbs.db", "desktop.ini", "Icon\r", byte for byte.
bool est_fichier_systeme(std::string_view nom);

// The sets Live's own logs say it loaded, in file and line order. Dates are
// read with the offset from UTC of the application clock's present moment.
DocumentsRecents documents_recents_de_live(Appli& app);

// The storage view: settings, inventory and choice summed up, members in
// byte order of their names.
nlohmann::json etat(Appli& app);

}  // namespace vrix::stockage

namespace vrix::miroir {

// One line of a Live log: the set that a "Loading document" line names, with
// its local date (its first 19 bytes) turned into Unix seconds by
// `decalage` (seconds east of UTC); negative results become 0.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> document_charge(std::string_view ligne,
                                                                               std::int64_t decalage);

}  // namespace vrix::miroir
