#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vrix::plateforme {

// What the system grants the application, and the signing identity it ties
// those grants to. Each question may block the calling thread.
class Permissions {
 public:
  virtual ~Permissions() = default;
  // Whether the application may read every file of the user's.
  virtual bool acces_disque() = 0;
  // Whether the application may watch and drive the user's input.
  virtual bool accessibilite() = 0;
  // The code-signing requirement and the code directory hash of the running
  // executable; none where nothing is signed.
  virtual std::optional<std::string> exigence_signature() = 0;
  virtual std::optional<std::string> empreinte_code() = 0;
};

std::unique_ptr<Permissions> permissions_systeme();

// The process's memory footprint in bytes: what it holds in memory and in
// swap; none when the system does not tell.
std::optional<std::uint64_t> empreinte_memoire();

}  // namespace vrix::plateforme
