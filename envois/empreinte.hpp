#pragma once

// The content fingerprint of a local file, and the process's cache of them:
// what the registry and the imports compare to tell one content from another.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
