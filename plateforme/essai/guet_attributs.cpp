/*
 * Holds an inotify watch on one item and tells whether attribute events arrived, emptying the
 * queue without blocking.
 */
#include "plateforme/essai/guet_attributs.hpp"

#include <sys/inotify.h>
#include <unistd.h>

namespace vrix::plateforme::essai {

GuetAttributs::GuetAttributs(const std::filesystem::path& chemin)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0) surveillance_ = ::inotify_add_watch(fd_, chemin.c_str(), IN_ATTRIB | IN_DONT_FOLLOW);
}

GuetAttributs::~GuetAttributs() {
  if (fd_ >= 0) ::close(fd_);
}

bool GuetAttributs::change() {
  bool vu = false;
  alignas(inotify_event) char tampon[4096];
  while (fd_ >= 0) {
    const ssize_t n = ::read(fd_, tampon, sizeof tampon);
    // With the queue empty, the non-blocking read fails and ends the loop.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(tampon + i);
      if (e->mask & IN_ATTRIB) vu = true;
      // Events vary in size: a header, then `len` bytes of name.
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return vu;
}

}  // namespace vrix::plateforme::essai
