#pragma once

// The one background task that empties the upload queue: one task at a time,
// a room check, the file sent whole or in parts, the content registered as a
// file of the project, the outcome recorded with bounded retries.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "envois/file.hpp"
#include "envois/issue.hpp"
#include "service/client_http.hpp"
#include "service/session.hpp"

namespace vrix::envois {

inline constexpr std::uint64_t SEUIL_MORCEAUX = 25'165'824;  // 24 MiB: from here the file goes in parts
inline constexpr std::size_t MORCEAU_LECTURE = 262'144;      // 256 KiB read at a time by the single upload
inline constexpr std::uint64_t PAS_PROGRESSION = 524'288;    // 512 KiB between two progress reports
inline constexpr std::uint32_t ATTENTES_503_MAX = 30;
inline constexpr std::uint32_t ESSAIS_MAX = 3;
inline constexpr std::string_view EVENEMENT_FINI = "vrix-bureau-envoi-fini";
inline constexpr std::string_view ROUTE_DEPOT = "/api/depot/";

// What the queue needs of the import subsystem, which sits above it; app/
// installs it at start-up. Until then a fingerprint is not recorded.
struct Suites {
  // Records the content of this fingerprint as sent as that site file.
  std::function<void(Appli&, const std::string& empreinte, const std::string& fichier)> noter_envoye;
};
void installer(Appli& app, Suites suites);
// What app/ installed; empty slots before that.
Suites suites_installees(Appli& app);

// Storage-busy waits granted per task id over the life of the task.
using Attentes503 = std::map<std::string, std::uint32_t>;

// The loop; never returns.
asio::awaitable<void> tache(Appli& app);

// One turn of the loop: the wait that follows it (none: go on at once).
asio::awaitable<std::chrono::milliseconds> tour(Appli& app, Attentes503& attentes);

// One attempt on a copy of the task, with the session it was given.
asio::awaitable<Issue> tenter(Appli& app, Tache tache, session::Session session);

// The body of the single upload: exactly `octets` bytes of the open file, read
// 256 KiB at a time, the task's progress reported every 512 KiB without
// writing envois.json.
main::CorpsFichier corps_suivi(Appli& app, std::string id, int descripteur, std::uint64_t octets);

// The open file POSTed whole with the session's cookies: the storage path, or the issue.
asio::awaitable<Etape<std::string>> envoyer_simple(Appli& app, const Tache& tache, const session::Session& session,
                                                   int descripteur, std::uint64_t taille);

// Registers uploaded content as a file of the task's project.
asio::awaitable<Issue> inscrire_fichier(Appli& app, Tache tache, session::Session session, std::string cle,
                                        std::string stockage, std::uint64_t taille);

// Records the issue on the task (found by id) and saves the queue; the wait
// that follows it.
std::chrono::milliseconds noter_issue(Appli& app, const std::string& id, const Issue& issue,
                                      Attentes503& attentes);
// Tells the windows that the task ended, and logs the issue.
void annoncer_fin(Appli& app, const Tache& tache, const Issue& issue);

}  // namespace vrix::envois
