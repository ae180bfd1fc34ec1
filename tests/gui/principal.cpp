// The GUI tests need a display: without one, the binary runs itself again
// under its own Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pont/webview.hpp"

int main(int argc, char** argv) {
  const char* affichage = std::getenv("DISPLAY");
  if (affichage == nullptr || affichage[0] == '\0') {
    if (std::getenv("VRIX_SOUS_XVFB") != nullptr) {
      std::fprintf(stderr, "aucun affichage, même sous xvfb-run\n");
      return 1;
    }
    ::setenv("VRIX_SOUS_XVFB", "1", 1);
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> brut;
    for (auto& a : args) brut.push_back(a.data());
    brut.push_back(nullptr);
    ::execvp("xvfb-run", brut.data());
    std::perror("xvfb-run");
    return 1;
  }
  // The position answer's journal is the process's: filled here, it never
  // outlives one of the several applications these tests start.
  vrix::webview::JOURNAL.remplir([](std::string_view ligne) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(ligne.size()), ligne.data());
  });
  // No accessibility bus in tests.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
