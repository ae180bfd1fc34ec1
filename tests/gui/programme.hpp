#pragma once

// The real vrix-desktop, started by the GUI tests as a process of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vrix::essai {

// The program under test (VRIX_PROGRAMME); empty when the variable is unset.
inline std::filesystem::path programme() {
  const char* p = std::getenv("VRIX_PROGRAMME");
  return p != nullptr ? std::filesystem::path(p) : std::filesystem::path();
}

// Starts the program with its standard error in `sortie`; with `depart`, it
// waits until that pipe closes, so that several start together.
inline pid_t lancer_programme(const std::vector<std::string>& arguments, const std::filesystem::path& sortie,
                              const int* depart = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (depart != nullptr) {
      ::close(depart[1]);
      char c;
      (void)!::read(depart[0], &c, 1);
    }
    if (FILE* f = std::freopen(sortie.c_str(), "w", stderr)) (void)f;
    std::vector<std::string> a{programme().string()};
    a.insert(a.end(), arguments.begin(), arguments.end());
    std::vector<char*> brut;
    for (auto& x : a) brut.push_back(x.data());
    brut.push_back(nullptr);
    ::execv(brut[0], brut.data());
    ::_exit(127);
  }
  return pid;
}

// A window titled "VRIX" is on the display.
inline bool fenetre_vrix_visible() { return std::system("xwininfo -root -tree | grep -q '\"VRIX\"'") == 0; }

}  // namespace vrix::essai
