#pragma once

// What the system says of the calling thread, for tests of thread set-up.
#include <string>

namespace vrix::plateforme::essai {

struct FilCourant {
  std::string nom;   // from /proc/self/task/<tid>/comm
  int nice = 0;
  int ioprio = -1;   // class << 13 | level, as ioprio_get answers
};

FilCourant fil_courant();

}  // namespace vrix::plateforme::essai
