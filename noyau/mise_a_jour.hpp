#pragma once

// What every layer may know of a downloaded update: the version waiting in
// its slot and whether an install is on its way. `app/` fills and empties them.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vrix::maj {

// The update descriptor a check gives.
struct MiseAJour {
  std::string version;
  std::string adresse;
  std::string signature;
  bool operator==(const MiseAJour&) const = default;
};

// A version downloaded in the background, its signature verified.
struct Pret {
  MiseAJour mise_a_jour;
  std::string octets;
};

// The slot of that version: one at most, taken whole by one installer.
class Emplacement {
 public:
  std::optional<std::string> version() const {
    std::lock_guard l(verrou_);
    return pret_ ? std::optional(pret_->mise_a_jour.version) : std::nullopt;
  }
  void poser(Pret pret) {
    std::lock_guard l(verrou_);
    pret_ = std::move(pret);
  }
  std::optional<Pret> prendre() {
    std::lock_guard l(verrou_);
    return std::exchange(pret_, std::nullopt);
  }

 private:
  mutable std::mutex verrou_;
  std::optional<Pret> pret_;
};
inline Emplacement PRETE;

// From the first wait for a calm moment until an install fails.
inline std::atomic<bool> INSTALLATION_EN_ATTENTE{false};

// The version ready to install, read under the slot's lock.
inline std::optional<std::string> version_prete() { return PRETE.version(); }

}  // namespace vrix::maj
