#pragma once

// The shared HTTP client: every request of the application to the service goes
// through it. One curl multi handle per application, driven by its main
// runtime: a request, however long, holds no runtime worker and no thread of
// the blocking pool, and all requests share one connection pool.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

inline constexpr std::chrono::seconds DELAI_CONNEXION{20};
inline constexpr std::chrono::seconds DUREE_CONNEXION_INACTIVE{90};
inline constexpr std::chrono::seconds LIMITE_REQUETE{300};
// The most body bytes an answer may keep in memory, unless the request says
// otherwise; a larger answer goes to a file (`fichier_reponse`).
inline constexpr std::uint64_t PLAFOND_CORPS_MEMOIRE = 64ULL * 1024 * 1024;

// Names as the caller or the server wrote them, in order.
using Entetes = std::vector<std::pair<std::string, std::string>>;

// A request body read from a file the caller keeps open until the answer:
// exactly `octets` bytes from `depuis`, read `morceau` bytes at a time.
struct CorpsFichier {
  int descripteur = -1;
  std::uint64_t depuis = 0;
  std::uint64_t octets = 0;
  std::size_t morceau = 1 << 20;
  // After each chunk has been handed over, with the bytes handed so far.
  std::function<void(std::uint64_t envoyes)> apres_morceau;
};

// The status and headers of an answer, before its body.
struct Tete {
  long statut = 0;
  Entetes entetes;
  // The first header of that name, compared without case.
  std::optional<std::string> entete(std::string_view nom) const;
};

struct Requete {
  std::string methode = "GET";
  std::string url;
  Entetes entetes;
  // Shorter than the client's own limit; a longer one is ignored.
  std::optional<std::chrono::milliseconds> limite;
  std::variant<std::monostate, std::string, CorpsFichier> corps;
  // The body of a 2xx answer is appended to this file instead of being kept
  // in memory; any other status keeps its body (an error text) in memory.
  std::optional<std::filesystem::path> fichier_reponse;
  // Past this many body bytes kept in memory, the request fails (a transport
  // error): a hostile or broken answer cannot grow the process without end.
  std::uint64_t plafond_memoire = PLAFOND_CORPS_MEMOIRE;
  // Called once the final status and headers are in, before any body byte.
  std::function<void(const Tete&)> a_la_tete;
  // After each piece of body received: bytes so far, and the total when the
  // answer gives it.
  std::function<void(std::uint64_t recus, std::optional<std::uint64_t> total)> progression;
  // After each piece of body appended to `fichier_reponse`, that piece: a
  // caller digests the body as it is written rather than reading it again.
  std::function<void(std::span<const unsigned char> piece)> ecrit;
  // https alone, redirects included: an address from outside cannot make
  // curl read a local file or speak another protocol.
  bool https_seul = false;
};

struct Reponse : Tete {
  std::string corps;  // empty when the body went to the file
  std::uint64_t octets_recus = 0;
  long connexions_ouvertes = 0;  // new connections this request opened
};

// A transport failure: curl's code and text, and the final status when the
// failure came after the answer's head.
struct ErreurTransport {
  ErreurTransport() = default;
  ErreurTransport(CURLcode c, std::string t, long s = 0, std::error_code d = {})
      : code(c), texte(std::move(t)), statut(s), disque(d) {}

  CURLcode code = CURLE_OK;
  std::string texte;
  long statut = 0;
  // Set when the failure was the answer's file (opening or writing it).
  std::error_code disque;
};

using Issue = std::expected<Reponse, ErreurTransport>;

// A status from 200 to 299.
constexpr bool reussie(long statut) { return statut >= 200 && statut <= 299; }

class ClientHttp {
 public:
  explicit ClientHttp(Appli& app);
  ~ClientHttp();
  ClientHttp(const ClientHttp&) = delete;
  ClientHttp& operator=(const ClientHttp&) = delete;

  // Sends one request; the caller resumes on its own executor. The callbacks
  // of the request run on the main runtime: they must stay short.
  asio::awaitable<Issue> envoyer(Requete requete);

 private:
  struct Moteur;
  Appli& app_;
  std::unique_ptr<Moteur> moteur_;
};

// The application's client, built on first use exactly once, even when
// several threads ask together; a failure to build it ends the process.
ClientHttp& client_http(Appli& app);

}  // namespace vrix::main
