#pragma once

// session.json in the app-group container: what the Finder extension needs to
// call the service for the user, refreshed every minute.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::fichiers {

inline constexpr std::string_view NOM_SESSION = "session.json";
// How the names of its temporary files begin (`fichiers::nom_temporaire`).
inline constexpr std::string_view NOM_SESSION_ECRITURE = "session.json.ecriture";
inline constexpr std::int64_t MARGE_SESSION = 600;

// The Finder-side work that follows a written file.
struct AppelsFinder {
  // True when the record of handed-over deposits changed.
  std::function<asio::awaitable<bool>()> traiter_depots;
  std::function<asio::awaitable<void>()> ecrire_arbre;
};

// Rounds that wrote the file; the library is rebuilt on every fifth.
struct ToursSession {
  std::uint32_t tours = 0;
};

// {"cle","jeton","org","rest","site"}, compact; none without a REST address.
std::optional<std::string> document_session(Appli& app, std::string_view cle, std::string_view jeton,
                                            std::string_view reference);

// One round: writes session.json, then runs the given calls. Answers whether
// the file was written; a failure is logged with its reason.
asio::awaitable<bool> transmettre_session(Appli& app, AppelsFinder appels = {});

}  // namespace vrix::fichiers
