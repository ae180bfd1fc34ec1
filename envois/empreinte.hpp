#pragma once

// The content fingerprint of a local file, and the process's cache of them:
// what the registry and the imports compare to tell one content from another.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "envois/depot.hpp"
#include "service/telechargement.hpp"

namespace vrix {
class Appli;
}

namespace vrix::importation {

namespace fs = std::filesystem;

// The content fingerprint: SHA-256 of the size passed (8 bytes, little-endian),
// the first 256 KiB and, above 512 KiB, the last 256 KiB of the file, in
// lower-case hexadecimal. None for a cloud placeholder (never opened), a file
// that cannot be opened, or one that ends before the size asks. Blocking.
std::optional<std::string> empreinte(Appli& app, const fs::path& chemin, std::uint64_t taille);

// A downloaded body's SHA-256 and fingerprint, computed as its bytes are
// written, so that neither check reads the file again.
class EmpreintesEnFlux : public activite::SuiviCorps {
 public:
  void recommencer() override;
  void ajouter(std::span<const unsigned char> octets) override;
  // The bytes seen since the last start.
  std::uint64_t octets() const { return octets_; }
  // The SHA-256 of the bytes seen; nothing may be added after.
  const std::string& sha256();
  // The fingerprint of the bytes seen, for their count as the size.
  std::string empreinte() const;
  // The body is whole: its fingerprint is taken now and the bytes kept for
  // it let go, as it may wait long to be named; nothing may be added after.
  void finir();

 private:
  depot::Condensat tout_{};
  std::optional<std::string> sha256_{};
  std::optional<std::string> empreinte_{};
  std::uint64_t octets_ = 0;
  // The first bytes, then the last ones past them, in a ring.
  std::vector<unsigned char> debut_{};
  std::vector<unsigned char> anneau_{};
};

// `empreinte` of a file just named from a body `lue` saw whole (its count is
// the size): taken from it, and kept in the cache, without reading the file.
// Blocking.
std::optional<std::string> empreinte_descendue(Appli& app, const fs::path& chemin, std::uint64_t taille,
                                              EmpreintesEnFlux* lue);

// What the fingerprint cache tells apart: the path and size the caller passes,
// and the modification time (none when it cannot be read).
struct CleEmpreinte {
  std::string chemin;
  std::uint64_t taille = 0;
  std::optional<std::int64_t> modifie;  // nanoseconds on the file clock
  bool operator==(const CleEmpreinte&) const = default;
};

// Fingerprints already computed, so that passes over unchanged files read
// nothing. Its lock is held only to look up or insert, never while reading.
class CacheEmpreintes {
 public:
  // Past this many entries, the next insertion starts again from empty.
  static constexpr std::size_t PLAFOND = 200'000;

  std::optional<std::string> chercher(const CleEmpreinte& cle) const;
  void inserer(CleEmpreinte cle, std::string empreinte);
  std::size_t taille() const;

 private:
  struct Hachage {
    std::size_t operator()(const CleEmpreinte& cle) const;
  };
  mutable std::mutex verrou_;
  std::unordered_map<CleEmpreinte, std::string, Hachage> valeurs_;
};

// The process's fingerprint cache.
CacheEmpreintes& empreintes();

}  // namespace vrix::importation
