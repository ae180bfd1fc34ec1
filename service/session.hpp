#pragma once

// The user's session, read afresh from the main window's cookies each time it
// is needed; the application keeps no copy and never refreshes the token
// itself: it makes the site's page do it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "noyau/reglages.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::session {

struct Session {
  std::string jeton;
  // The service's project reference, from the cookie's name: a DNS label.
  std::string reference;
  // "name=value; …" of every cookie of the site, in the store's order.
  std::string cookies;
  std::optional<std::string> utilisateur;
  std::optional<std::string> courriel;
};

// What the windows are told.
struct EtatSession {
  bool connecte = false;
  bool jeton_valide = false;  // more than 30 s left
  std::optional<std::string> courriel;

  bool operator==(const EtatSession&) const = default;
};
// {"connecte", "jeton_valide", "courriel"}, in that order; courriel null when absent.
nlohmann::ordered_json en_json(const EtatSession& etat);

inline constexpr std::string_view EVENEMENT = "session-changee";

// The reference decides which host gets the bearer token: only a DNS label
// ([a-z0-9-], 1 to 63 bytes) is accepted.
bool reference_valide(std::string_view reference);
// https://<reference>.<Supabase domain>/rest/v1; none when the reference is not
// a DNS label.
std::optional<std::string> adresse_rest(const Reglages& reglages, std::string_view reference);
// wss://<reference>.<Supabase domain>/realtime/v1/websocket?apikey=<key>&vsn=1.0.0,
// the key as it is; none when the reference is not a DNS label.
std::optional<std::string> adresse_temps_reel(const Reglages& reglages, std::string_view reference,
                                              std::string_view cle);

// The session from the whole cookie store, for the site's host (no port).
std::optional<Session> depuis_cookies(const std::vector<plateforme::Cookie>& cookies, std::string_view hote_site);
// From window "principale" (never built here); none without the window, when
// the store cannot be read or holds no session. Waits for the main thread.
std::optional<Session> lire(Appli& app);

// "exp" of the token's payload, seconds since 1970.
std::optional<std::int64_t> expiration(std::string_view jeton);
// "exp" minus now on the application's clock; 0 without a readable "exp".
std::int64_t secondes_restantes(Appli& app, std::string_view jeton);
// Reads the session (waits for the main thread).
EtatSession etat(Appli& app);

// The reload stamp of the renewal, shared by every caller of the process.
struct Rechargement {
  std::optional<plateforme::Horloge::instant_t> dernier;
};

}  // namespace vrix::session

namespace vrix::main {

// The session with more than `marge` seconds left, or with more than 90 s;
// else the site's page is reloaded (at most once a minute, never while the
// window has the focus) and the renewed token awaited about 20 s. Never raises.
asio::awaitable<std::optional<session::Session>> session_valable(Appli& app, std::int64_t marge);

// The margin an upload of one file of this size asks for: 120 s, plus 1 s per
// 2,000,000 bytes up to 3,180 s.
std::int64_t marge_envoi(std::uint64_t octets);

// What the watcher keeps from one round to the next.
struct SuiviSession {
  std::optional<std::string> cle;
  bool deja_journalise = false;
};
// One round of the watcher: logs and tells the windows when the session
// begins, ends, or its token's validity changes. It reads the cookies, so it
// waits for the main thread: never on a runtime worker.
void suivre_session(Appli& app, SuiviSession& suivi);

}  // namespace vrix::main
