#pragma once

// Whether this machine lets a test mount a FUSE file system: the device
// opens, and the user is root or has the setuid helper. Some containers
// have neither.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace vrix::essai {

// Empty when a mount is possible, else why not.
inline std::string montage_impossible() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "pas de /dev/fuse utilisable ici : aucun montage possible";
  ::close(fd);
  if (::geteuid() == 0) return {};
  const char* chemin = std::getenv("PATH");
  std::istringstream dossiers(chemin ? chemin : "");
  for (std::string d; std::getline(dossiers, d, ':');)
    if (!d.empty() && ::access((std::filesystem::path(d) / "fusermount3").c_str(), X_OK) == 0) return {};
  return "ni root ni fusermount3 : aucun montage possible";
}

}  // namespace vrix::essai
