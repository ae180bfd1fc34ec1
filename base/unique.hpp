#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vrix {

// A process-wide value filled at most once; a second attempt is dropped.
template <class T>
class Unique {
 public:
  bool remplir(T valeur) {
    std::lock_guard l(verrou_);
    if (valeur_) return false;
    valeur_ = std::move(valeur);
    return true;
  }
  std::optional<T> lire() const {
    std::lock_guard l(verrou_);
    return valeur_;
  }

 private:
  mutable std::mutex verrou_;
  std::optional<T> valeur_;
};

}  // namespace vrix
