// The helpers the faces of the service double share.
#include "tests/double/double_interne.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace vrix::essai::double_service {

namespace {

// Turns plain values into the forms the double sends and reads: dates, error bodies, JSON members,
// control words and log entries. The error builders go through json_rep where the body is JSON and
// through a fixed XML text for the object store. Nothing here holds shared state, so the functions
// need no lock. The readers report unusable input as an empty optional, or fall back to a default
// word.
std::string date_utc(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The _r form fills a local structure instead of a static one shared by the server's threads.
  gmtime_r(&tt, &tm);
  // The longest format used here gives 25 characters for a four-digit year, plus the final null.
  char b[40];
  std::strftime(b, sizeof b, format, &tm);
  return b;
}

}  // namespace

const char* motif_http(int statut) {
  switch (statut) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Statuses outside the list still get a phrase, so a fault may use one such as 418.
    default: return "Erreur";
  }
}

// Keeps Reponse's default JSON content type. dump() throws on text that isn't valid UTF-8.
Reponse json_rep(int statut, const json& corps) { return {statut, corps.dump()}; }

Reponse erreur_site(int statut, const std::string& message) { return json_rep(statut, {{"error", message}}); }

Reponse erreur_postgrest(int statut, const char* code, const std::string& message) {
  Reponse r = json_rep(statut, {{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
  // Only a 401 carries the challenge header, which repeats the message of the body.
  if (statut == 401)
    r.entetes.emplace_back("WWW-Authenticate",
                           fmt::format("Bearer error=\"invalid_token\", error_description=\"{}\"", message));
  return r;
}

Reponse erreur_s3(int statut, const std::string& code, const std::string& message) {
  return {statut,
          fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>{}</Message></Error>",
                      code, message),
          "application/xml"};
}

bool commence(std::string_view s, std::string_view p) { return s.starts_with(p); }

// The offset can be fixed text because date_utc works in UTC.
std::string date_iso(std::int64_t t) { return date_utc(t, "%Y-%m-%dT%H:%M:%S+00:00"); }

std::string date_amz(std::int64_t t) { return date_utc(t, "%Y%m%dT%H%M%SZ"); }

std::optional<std::int64_t> lire_date_amz(const std::string& s) {
  std::tm tm{};
  // The form has exactly 16 characters, such as 20240301T100000Z, and all six numbers must be
  // read.
  if (s.size() != 16 || sscanf(s.c_str(), "%4d%2d%2dT%2d%2d%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                               &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2024 and 03 become 124 and 2. timegm then
  // reads the fields as UTC, where mktime would apply the local zone; the example gives
  // 1709287200.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm));
}

void couper(const httplib::Request& req) {
  // Without a TLS session there is no socket to reach from here, and nothing is cut.
  if (req.ssl == nullptr) return;
  int fd = SSL_get_fd(req.ssl);
  // Shut down but not closed: the descriptor still belongs to the server. Going under the TLS
  // layer means no closing alert is sent, so the peer sees a broken stream.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::optional<std::uint64_t> entier(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The library marks parsed non-negative numbers as unsigned, but values built from a C++ int as
  // signed, so both are accepted. -1, 1.5 and "3" give none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> texte(const json& j, const char* cle) {
  auto it = j.find(cle);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Panne::Corps lire_corps_panne(const std::string& s) {
  if (s == "json") return Panne::Corps::Json;
  if (s == "html") return Panne::Corps::Html;
  if (s == "texte") return Panne::Corps::Texte;
  // An unknown word means Normal rather than an error.
  return Panne::Corps::Normal;
}

Service lire_service(const std::string& s) {
  if (s == "site") return Service::Site;
  if (s == "rest") return Service::Rest;
  if (s == "stockage") return Service::Stockage;
  // Every other word, "controle" included, means all services.
  return Service::Tous;
}

// `reponse_us` counts from the steady clock's own epoch, so it serves to measure durations and
// order, not to tell the time of day.
json vue_en_json(const RequeteVue& v) {
  return {{"numero", v.numero}, {"service", nom_service(v.service)}, {"methode", v.methode}, {"hote", v.hote},
          {"chemin", v.chemin}, {"cible", v.cible},                  {"entetes", v.entetes},  {"corps", v.corps},
          {"taille", v.taille}, {"statut", v.statut},                {"coupee", v.coupee},
          {"arrivee_us", std::chrono::duration_cast<std::chrono::microseconds>(v.arrivee.time_since_epoch()).count()},
          {"reponse_us", std::chrono::duration_cast<std::chrono::microseconds>(v.reponse.time_since_epoch()).count()}};
}

}  // namespace vrix::essai::double_service
