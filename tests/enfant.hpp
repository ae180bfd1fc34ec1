#pragma once

// A test body in a child process: for what ends the process (an exit status
// to read), for libraries that read the environment once per process (the
// Trash of GLib), and for what an unprivileged user meets when tests run as root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vrix::essai {

// A user with no entry in the password database.
inline uid_t utilisateur_etranger() {
  for (uid_t u = 59997; u > 50000; --u) {
    if (::getpwuid(u) == nullptr) return u;
  }
  return 0;
}

struct OptionsEnfant {
  // Where the child's standard error goes; empty: inherited.
  std::filesystem::path erreur{};
  // Drops to a user without privileges first (when running as root).
  bool sans_privileges = false;
  // Past this, the child is killed and the answer is -1.
  std::chrono::seconds limite{60};
};

// Waits, a second at most, until no other thread of this process is running.
// A copy made by fork holds whatever locks the other threads held at that
// instant; a thread that sleeps holds no allocator lock. glibc's malloc takes
// care of itself around fork, g++ 12's AddressSanitizer allocator does not.
inline void attendre_les_autres_fils() {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const std::string moi = std::to_string(::gettid());
  while (std::chrono::steady_clock::now() < fin) {
    bool calme = true;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      if (e.path().filename() == moi) continue;
      std::ifstream stat(e.path() / "stat");
      std::string ligne;
      std::getline(stat, ligne);
      // The state follows the name, which is between parentheses and may hold any byte.
      const auto fermante = ligne.rfind(')');
      if (fermante != std::string::npos && fermante + 2 < ligne.size() && ligne[fermante + 2] == 'R') {
        calme = false;
        break;
      }
    }
    if (calme) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts `corps` in a child process; its pid (negative when fork failed).
// Fork from one thread at a time: a copy made while another thread holds a
// lock of the allocator or the sanitizer's runtime can hang in the child.
inline pid_t lancer_un_enfant(const std::function<int()>& corps, const OptionsEnfant& options = {}) {
  // Looked up before fork: the password database loads modules and allocates,
  // which a copy of a threaded process may not do.
  const uid_t u = options.sans_privileges && ::getuid() == 0 ? utilisateur_etranger() : 0;
  attendre_les_autres_fils();
  const pid_t enfant = ::fork();
  if (enfant == 0) {
    if (!options.erreur.empty()) {
      const int fd = ::open(options.erreur.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    }
    if (options.sans_privileges && ::getuid() == 0) {
      if (u == 0 || ::setgroups(0, nullptr) != 0 || ::setgid(u) != 0 || ::setuid(u) != 0) ::_exit(120);
    }
    int code = 121;
    try {
      code = corps();
    } catch (...) {
    }
    ::_exit(code);
  }
  return enfant;
}

// The exit status of a child `lancer_un_enfant` or `relancer_essai` started
// (see `dans_un_enfant`), -1 when it was still running at the limit and was killed.
inline int attendre_un_enfant(pid_t enfant, std::chrono::seconds limite) {
  if (enfant < 0) return -2;
  const auto fin = std::chrono::steady_clock::now() + limite;
  int statut = 0;
  while (std::chrono::steady_clock::now() < fin) {
    if (::waitpid(enfant, &statut, WNOHANG) == enfant) {
      return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(enfant, SIGKILL);
  ::waitpid(enfant, nullptr, 0);
  return -1;
}

// Runs `corps` in a child process and answers its exit status (the value
// `corps` returns, unless it ended the process itself); 128 + the signal for
// a child a signal ended; 120 when the user could not be changed.
inline int dans_un_enfant(const std::function<int()>& corps, const OptionsEnfant& options = {}) {
  return attendre_un_enfant(lancer_un_enfant(corps, options), options.limite);
}

// What `corps` answers in a child process (a pipe's worth at most: the child
// writes before the parent reads); a text naming the failure when the child
// did not end well.
inline std::string texte_d_un_enfant(const std::function<std::string()>& corps, const OptionsEnfant& options = {}) {
  int tube[2];
  if (::pipe(tube) != 0) return "pipe";
  const int code = dans_un_enfant(
      [&] {
        ::close(tube[0]);
        const std::string r = corps();
        return ::write(tube[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 122;
      },
      options);
  ::close(tube[1]);
  std::string r;
  char morceau[512];
  for (ssize_t n; (n = ::read(tube[0], morceau, sizeof morceau)) > 0;) r.append(morceau, static_cast<std::size_t>(n));
  ::close(tube[0]);
  if (code != 0) return "enfant en échec " + std::to_string(code);
  return r;
}

// Starts this test program again running only the disabled test `essai`,
// with `variables` ("NOM=valeur") added to the environment; the child's pid
// (negative when fork failed). Everything is built before fork: between fork
// and exec a copy of a threaded process may only call what is safe there.
inline pid_t relancer_essai(std::string_view essai, const std::vector<std::string>& variables = {}) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filtre = "--gtest_filter=" + std::string(essai);
  std::string desactives = "--gtest_also_run_disabled_tests";
  std::vector<char*> args = {exe.data(), filtre.data(), desactives.data(), nullptr};
  std::vector<std::string> ajouts = variables;
  std::vector<char*> env;
  for (char** v = environ; *v != nullptr; ++v) env.push_back(*v);
  for (auto& v : ajouts) env.push_back(v.data());
  env.push_back(nullptr);
  const pid_t enfant = ::fork();
  if (enfant == 0) {
    ::execve(exe.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  return enfant;
}

}  // namespace vrix::essai
