#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vrix::banc {

// Runs a reference program and waits for it; a failure ends the measure.
// Only async-signal-safe calls between fork and exec: the benchmark has threads.
inline void executer_programme(benchmark::State& etat, std::vector<std::string> arguments,
                               bool sortie_muette = false) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (sortie_muette) {
      const int nul = ::open("/dev/null", O_WRONLY);
      if (nul < 0 || ::dup2(nul, 1) < 0) ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int statut = 0;
  if (pid < 0 || ::waitpid(pid, &statut, 0) != pid || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
    etat.SkipWithError(("échec de " + arguments[0]).c_str());
}

}  // namespace vrix::banc
