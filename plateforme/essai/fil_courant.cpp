/*
 * Reads the calling thread's name, nice value and I/O priority from Linux by thread id.
 */
#include "plateforme/essai/fil_courant.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace vrix::plateforme::essai {

FilCourant fil_courant() {
  const pid_t tid = ::gettid();
  FilCourant f;
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::getline(comm, f.nom);
  // On Linux the nice value is per thread, so the thread id selects this thread alone.
  f.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  constexpr int IOPRIO_QUI_FIL = 1;
  f.ioprio = static_cast<int>(::syscall(SYS_ioprio_get, IOPRIO_QUI_FIL, static_cast<int>(tid)));
  return f;
}

}  // namespace vrix::plateforme::essai
