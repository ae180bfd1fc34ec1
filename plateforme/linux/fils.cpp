#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "plateforme/fils.hpp"

namespace vrix::plateforme {

namespace {

// From the kernel's ioprio interface, which glibc does not wrap.
constexpr int IOPRIO_QUI_FIL = 1;  // IOPRIO_WHO_PROCESS: a thread id on Linux
constexpr int IOPRIO_CLASSE_BE = 2;
constexpr int IOPRIO_DECALAGE_CLASSE = 13;
constexpr int IOPRIO_NIVEAU_LE_PLUS_BAS = 7;
constexpr int ECART_NICE = 10;
constexpr int NICE_MAX = 19;

}  // namespace

void nommer_fil(std::string_view nom) {
  std::string court(nom.substr(0, 15));
  pthread_setname_np(pthread_self(), court.c_str());
}

void abaisser_priorite_fil() {
  // On Linux the nice value belongs to the thread named by its id.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int actuel = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(actuel + ECART_NICE, NICE_MAX));
  ::syscall(SYS_ioprio_set, IOPRIO_QUI_FIL, static_cast<int>(tid),
            (IOPRIO_CLASSE_BE << IOPRIO_DECALAGE_CLASSE) | IOPRIO_NIVEAU_LE_PLUS_BAS);
}

std::chrono::nanoseconds attente_de_processeur_du_fil() {
  // "<on the processor> <waiting on a run queue> <slices>", in nanoseconds;
  // one descriptor per thread, read again from its start.
  struct Fichier {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~Fichier() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local const Fichier f;
  if (f.fd < 0) return std::chrono::nanoseconds::zero();
  char tampon[96];
  const ssize_t lus = ::pread(f.fd, tampon, sizeof tampon - 1, 0);
  if (lus <= 0) return std::chrono::nanoseconds::zero();
  const char* fin = tampon + lus;
  const char* p = std::find(static_cast<const char*>(tampon), fin, ' ');
  if (p == fin) return std::chrono::nanoseconds::zero();
  long long attente = 0;
  if (std::from_chars(p + 1, fin, attente).ec != std::errc()) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(attente);
}

}  // namespace vrix::plateforme
