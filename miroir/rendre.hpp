#pragma once

// Files brought down from the cloud to be sent, handed back to it once the
// site holds them identical, when disk space runs short.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>


#include "base/asio.hpp"
#include "service/acces.hpp"
#include "service/etat_live.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

// Columns of a read of `files` that tells each file's current version.
inline constexpr std::string_view COLONNES_VERSION_COURANTE =
    "id,current_version,deleted_at,file_versions(version_no,size_bytes,contenu_sha256)";
inline constexpr std::size_t LOT_FICHIERS_SITE = 40;

// The current version of one site file.
struct VersionSite {
  std::uint64_t taille = 0;
  std::string empreinte{};
  bool operator==(const VersionSite&) const = default;
};

// Site file id → its current version, from rows of `files` read with
// `COLONNES_VERSION_COURANTE`: deleted rows, rows without a text id or a
// version list, and rows whose current version is missing or malformed
// give nothing.
std::unordered_map<std::string, VersionSite> versions_courantes(const rest::Lignes& lignes);

// What Live has open; the music programs' folder installs it at start-up.
// Not installed: Live's set counts as unknown, and nothing is handed back.
using LireLive = std::function<live::EtatLive()>;
void installer_live(Appli& app, LireLive lire);

// Evicts the brought-down files already on the site with the same size and
// digest; answers how many went back.
asio::awaitable<std::uint64_t> rendre_deja_montes(Appli& app, const Acces& acces);

}  // namespace vrix::miroir
