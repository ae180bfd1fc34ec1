#pragma once

// A notification server of the test's own: the test runs again under
// dbus-run-session, and dunst answers on that private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/attendre.hpp"

namespace vrix::essai {

// What a command prints, or none when it fails.
inline std::optional<std::string> sortie(const std::string& commande) {
  FILE* f = ::popen(commande.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string texte;
  char tampon[4096];
  while (std::size_t n = std::fread(tampon, 1, sizeof tampon, f)) texte.append(tampon, n);
  if (::pclose(f) != 0) return std::nullopt;
  return texte;
}

inline bool affichees(int n) {
  auto t = sortie("dunstctl count displayed");
  return t && std::atoi(t->c_str()) == n;
}

inline bool sous_dbus() { return std::getenv("VRIX_SOUS_DBUS") != nullptr; }

// Runs this program again, limited to `test`, under a session bus of its own;
// true when that run passed.
inline ::testing::AssertionResult relancer_sous_dbus(const std::string& test) {
  const auto soi = std::filesystem::read_symlink("/proc/self/exe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VRIX_SOUS_DBUS", "1", 1);
    ::setenv("GTEST_FILTER", test.c_str(), 1);
    ::execlp("dbus-run-session", "dbus-run-session", "--", soi.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid <= 0) return ::testing::AssertionFailure() << "fork";
  int statut = 0;
  if (::waitpid(pid, &statut, 0) != pid) return ::testing::AssertionFailure() << "waitpid";
  if (WIFEXITED(statut) && WEXITSTATUS(statut) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sous dbus-run-session : " << statut;
}

// dunst with the given configuration, stopped with this object.
class Dunst {
 public:
  explicit Dunst(const std::filesystem::path& config) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("dunst", "dunst", "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Dunst() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Dunst(const Dunst&) = delete;
  Dunst& operator=(const Dunst&) = delete;

  // It started and answers.
  bool pret() const {
    using namespace std::chrono_literals;
    return pid_ > 0 && attendre([] { return affichees(0); }, 20s);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace vrix::essai
