// The GUI tests need a display: without one, the binary runs itself again
// under its own Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/ouvreur.hpp"
#include "pont/webview.hpp"

namespace {

// The default application of the schemes "x-vrix-essai", http and https, of
// folders and of plain text files, for the whole process: a script that notes what it is
// given, never a real browser or file manager. The system's opener reads its
// folders once per process, so they are set, and read, before any test.
void gestionnaire_ouvertures() {
  namespace fs = std::filesystem;
  char modele[] = "/tmp/vrix-ouvreur-XXXXXX";
  if (::mkdtemp(modele) == nullptr) return;
  static fs::path racine;
  racine = modele;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(racine, ec);
  });
  const fs::path donnees = racine / "donnees";
  const fs::path config = racine / "config";
  fs::create_directories(donnees / "applications");
  fs::create_directories(config);
  const fs::path trace = racine / "ouvertures.txt";
  const fs::path script = racine / "gestionnaire.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << trace.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(donnees / "applications" / "vrix-essai-ouvreur.desktop")
      << "[Desktop Entry]\nType=Application\nName=Ouvreur d'essai\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/x-vrix-essai;x-scheme-handler/http;x-scheme-handler/https;inode/directory;text/plain;\nNoDisplay=true\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/x-vrix-essai=vrix-essai-ouvreur.desktop\n"
         "x-scheme-handler/http=vrix-essai-ouvreur.desktop\nx-scheme-handler/https=vrix-essai-ouvreur.desktop\n"
         "inode/directory=vrix-essai-ouvreur.desktop\ntext/plain=vrix-essai-ouvreur.desktop\n";
  ::setenv("XDG_DATA_HOME", donnees.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("VRIX_ESSAI_OUVERTURES", trace.c_str(), 1);
  (void)vrix::plateforme::ouvreur_systeme()->application_pour("x-vrix-essai:");
}

}  // namespace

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
  gestionnaire_ouvertures();
  // No accessibility bus in tests.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
