#pragma once

// Creating a project's first session on this computer from a template saved
// in the user's music program: its folder made at its library place, linked,
// uploaded, opened in the program and followed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "service/programmes.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

namespace fs = std::filesystem;

// A creation refused: a short code and an HTTP status for the page, and the
// user's sentence.
struct RefusCreation {
  std::string code;
  std::uint16_t statut = 500;
  std::string message;
  bool operator==(const RefusCreation&) const = default;
};

inline constexpr std::size_t TITRE_MAX = 120;  // Unicode scalar values of the local name

// `logiciel` and `modele` may be empty: the program then comes from the site
// or from what is installed, the template is the newest. `projet` is also the
// progress id of the events. Success: {"projet", "dossier", "session",
// "logiciel", "ouvert": true}.
asio::awaitable<std::expected<nlohmann::json, RefusCreation>> creer_projet(Appli& app, std::string projet,
                                                                          std::string titre, std::string logiciel,
                                                                          std::string modele);

// Blocking. A file is copied; a folder is copied whole, entries that cannot
// be listed skipped. The first failure stops it.
std::expected<void, std::error_code> copier_modele(const fs::path& source, const fs::path& destination);

// Blocking. Each `place / nom` with its parents; the first failure stops it.
std::expected<void, std::error_code> creer_medias(std::span<const std::string_view> noms, const fs::path& place);

// The session file of a template: the template's extension, else the
// program's first project extension.
fs::path fichier_de_session(const fs::path& place, std::string_view nom, const fs::path& modele,
                            const logiciels::Logiciel& logiciel);

}  // namespace vrix::ouvrir
