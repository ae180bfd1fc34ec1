#pragma once

// Sees every change the system makes to an item's metadata, an extended
// attribute written again with the same bytes included (which a file system
// may skip without moving the change time): for tests that prove nothing was
// written.
#include <filesystem>

namespace vrix::plateforme::essai {

class GuetAttributs {
 public:
  // Watches the item itself (a link not followed).
  explicit GuetAttributs(const std::filesystem::path& chemin);
  ~GuetAttributs();
  GuetAttributs(const GuetAttributs&) = delete;
  GuetAttributs& operator=(const GuetAttributs&) = delete;

  // False when the watch could not be set up.
  bool pret() const { return surveillance_ >= 0; }
  // True when metadata changed since the watch began or the last call.
  bool change();

 private:
  int fd_ = -1;
  int surveillance_ = -1;
};

}  // namespace vrix::plateforme::essai
