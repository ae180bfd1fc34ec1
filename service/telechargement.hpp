#pragma once

// Downloads from the service's storage: a signed read address asked of the
// site, then a fetch into a partial file beside the destination that resumes
// from what it already holds; only a whole file takes the destination's name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

namespace fs = std::filesystem;

inline constexpr std::string_view ROUTE_LECTURE = "/api/lire-fichier";
inline constexpr std::string_view SUFFIXE_PARTIEL = ".vrixpart";
// The ETag of the answer that started a partial file: bytes resumed must be
// of the same content as the bytes already there. Kept in this attribute, or
// where the file system takes none in "<partial>.etag"; a partial file with
// neither starts again from its first byte.
inline constexpr std::string_view ATTRIBUT_ETAG = "user.vrix.etag";
inline constexpr std::string_view SUFFIXE_GARDE = ".etag";
// Retries after the first attempt, waiting 2, 4, then 6 s.
inline constexpr int REPRISES_MAX = 3;
inline constexpr std::chrono::seconds AGE_DESCENTE_RECENTE{600};

// One completed download: the destination as the caller passed it, and when
// it completed on the application's monotonic clock.
struct DescenteRecente {
  fs::path chemin;
  plateforme::Horloge::instant_t fin;
};

// The downloads completed lately (DESCENTES_RECENTES), oldest first, so that
// the export watcher does not take a file the application wrote for an export.
struct DescentesRecentes {
  std::vector<DescenteRecente> liste;
};

// Set by a caller that gave a download up: the transfer under way stops at
// its next piece and nothing more is tried; the partial file stays for a
// later resume, and a whole body does not take the destination's name.
using Abandon = std::shared_ptr<const std::atomic<bool>>;

// The signed address that reads a file's current version, or `version`.
// Asked once: no retry at this step.
asio::awaitable<Resultat<std::string>> adresse_de_lecture(Appli& app, std::string jeton, std::string fichier,
                                                          std::optional<std::uint32_t> version);

// Fetches `adresse` to `destination` through its partial file, resuming, with
// at most three retries; answers the file's full size. The address is a
// credential: no message and no journal line carries it.
asio::awaitable<Resultat<std::uint64_t>> telecharger_avec_reprise(Appli& app, std::string adresse,
                                                                  fs::path destination, Abandon abandon = {});

// Sees a body's bytes as they reach its partial file, from the file's first
// byte: before each attempt it starts again and is handed what the partial
// file already holds, so a resumed body is seen whole. `ajouter` runs on the
// runtime for bytes just written, on the blocking pool for bytes already there.
class SuiviCorps {
 public:
  virtual ~SuiviCorps() = default;
  virtual void recommencer() = 0;
  virtual void ajouter(std::span<const unsigned char> octets) = 0;
};

// A body whole in its partial file, neither forced to disk nor under the
// destination's name yet; the destination stays held until it is dropped.
class Recu {
 public:
  Recu();
  Recu(Recu&&) noexcept;
  Recu& operator=(Recu&&) noexcept;
  ~Recu();

  fs::path destination;
  std::uint64_t octets = 0;

 private:
  struct Tenue;
  std::unique_ptr<Tenue> tenue_;
  friend asio::awaitable<Resultat<Recu>> recevoir_avec_reprise(Appli&, std::string, fs::path, Abandon,
                                                               std::shared_ptr<SuiviCorps>);
};

// `telecharger_avec_reprise` without its last step, so that a caller can fetch
// the next file while this one goes to disk; `suivi` sees its bytes.
asio::awaitable<Resultat<Recu>> recevoir_avec_reprise(Appli& app, std::string adresse, fs::path destination,
                                                      Abandon abandon = {}, std::shared_ptr<SuiviCorps> suivi = {});
// The last step, blocking: the partial file forced to disk, then renamed over
// the destination. Answers the file's size.
Resultat<std::uint64_t> mettre_en_place(Appli& app, const Recu& recu);
enum class Nommage { remplacer, sans_remplacer };
// The same step to another name than the destination, over what holds it or
// only when nothing does (EEXIST then, the partial file left).
std::expected<std::uint64_t, std::error_code> mettre_a(Appli& app, const Recu& recu, const fs::path& vers,
                                                       Nommage nommage);

// The same step in parts, for a caller that names several files at once:
// the resume's guard dropped (the user's file does not carry it), then, once
// the caller has forced the partial files to disk, each named `vers` with its
// folder not forced yet: the caller forces each folder once, before it
// records what it named. Blocking.
void lacher_garde(const Recu& recu);
std::expected<std::uint64_t, std::error_code> nommer_force(Appli& app, const Recu& recu, const fs::path& vers,
                                                           Nommage nommage);

// Both steps; a failure of the first is returned without a fetch.
asio::awaitable<Resultat<std::uint64_t>> telecharger(Appli& app, std::string jeton, std::string fichier,
                                                     std::optional<std::uint32_t> version, fs::path destination);

// A transport text without the signed address's query, which is its signature.
std::string sans_adresse(std::string texte, std::string_view adresse);

// The destination with ".vrixpart" appended to its whole name.
fs::path chemin_partiel(const fs::path& destination);
// The partial file's ETag beside it, where attributes cannot be set.
fs::path chemin_garde(const fs::path& partiel);

// Adds `chemin` to the recent downloads, dropping those 600 s old or more.
void noter_descendu(Appli& app, const fs::path& chemin);
std::vector<DescenteRecente> descentes_recentes(Appli& app);

}  // namespace vrix::activite
