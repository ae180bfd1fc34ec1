/*
 * Runs a copy of /bin/sleep under the file name "Live", since a process takes its name from the
 * file it runs, and ties that child to the object's lifetime.
 */
#pragma once

// A process whose name is exactly "Live", ended by its id.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vrix::essai {

class ProcessusLive {
 public:
  explicit ProcessusLive(const std::filesystem::path& dossier) {
    const std::filesystem::path live = dossier / "Live";
    std::filesystem::copy_file("/bin/sleep", live, std::filesystem::copy_options::overwrite_existing);
    const std::string chemin = live.string();
    char* argv[] = {const_cast<char*>(chemin.c_str()), const_cast<char*>("60"), nullptr};
    posix_spawn(&pid_, chemin.c_str(), nullptr, nullptr, argv, environ);
  }
  ~ProcessusLive() {
    kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise stay in the process list as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  ProcessusLive(const ProcessusLive&) = delete;
  ProcessusLive& operator=(const ProcessusLive&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace vrix::essai
