#pragma once

// Sending the changed files of one linked project folder to its site
// project, each as a new version of its site file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "service/acces.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

namespace fs = std::filesystem;

// What was last known of a file on the site.
struct Connu {
  std::string fichier;  // site file id
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;  // whole seconds since 1970
  bool operator==(const Connu&) const = default;
};

// A value of a REST filter: trimmed, each backslash doubled and each double
// quote escaped, the whole between double quotes.
std::string entre_guillemets(std::string_view texte);

// The last done-ledger line of `chemin`, when it names a site file (neither
// empty nor "vide").
std::optional<Connu> fait_du_chemin(Appli& app, const fs::path& chemin);

// Uploads the files of `fichiers` (in that order) that changed since they
// were last known on the site; answers how many non-empty files of the list
// are on the site at the end. Never fails: a file's problem is logged and the
// next file goes on; 0 without a session or site access.
asio::awaitable<std::uint64_t> monter_projet(Appli& app, std::string projet, fs::path dossier,
                                             std::vector<fs::path> fichiers);

// Renames the file `ancien` to `nouveau` on the site, then here; answers the
// path in force afterwards (the old one when the file kept its name here).
// A file the site does not know is renamed here only.
asio::awaitable<fs::path> renommer_sur_le_site(fs::path nouveau, Appli& app, miroir::Acces acces, fs::path ancien);

}  // namespace vrix::ouvrir
