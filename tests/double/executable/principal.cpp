// The service double as a program, for page tests in Node and for people:
//   vrix-double [--dossier <certificate folder>] [--donnees <data folder>] [--demo]
// It prints its two addresses and the authority's certificate path, then the
// VRIX_TEST_* settings, and serves until interrupted. With a data folder it
// keeps what it stores across runs; --demo seeds the demonstration account on
// the first start and prints it at every start.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "tests/double/double_service.hpp"

namespace {
volatile std::sig_atomic_t fin = 0;
void arreter(int) { fin = 1; }
}  // namespace

int main(int argc, char** argv) {
  namespace ds = vrix::essai::double_service;
  ds::Options o;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dossier" && i + 1 < argc) {
      o.dossier_certificats = argv[++i];
    } else if (a == "--donnees" && i + 1 < argc) {
      o.dossier_donnees = argv[++i];
    } else if (a == "--demo") {
      demo = true;
    } else {
      std::fprintf(stderr,
                   "usage : vrix-double [--dossier <dossier des certificats>] [--donnees <dossier des données>] "
                   "[--demo]\n");
      return 2;
    }
  }
  if (o.dossier_certificats.empty())
    o.dossier_certificats = std::filesystem::temp_directory_path() / ("vrix-double-" + std::to_string(::getpid()));

  ds::DoubleService d(o);
  if (auto r = d.demarrer(); !r) {
    std::fprintf(stderr, "vrix-double : %s\n", r.error().c_str());
    return 1;
  }
  if (demo) {
    ds::CompteDemo c = d.semer_demo();
    std::printf("compte %s %s\n", c.email.c_str(), c.mot_de_passe.c_str());
  }
  std::printf("https %s (127.0.0.1:%d)\n", d.site().c_str(), d.port());
  std::printf("wss %s (127.0.0.1:%d)\n", d.adresse_temps_reel().c_str(), d.port_wss());
  std::printf("ac %s\n", d.ac().c_str());
  for (const auto& [k, v] : d.variables_essai()) std::printf("%s=%s\n", k.c_str(), v.c_str());
  std::fflush(stdout);

  std::signal(SIGINT, arreter);
  std::signal(SIGTERM, arreter);
  while (fin == 0) ::pause();
  d.arreter();
  return 0;
}
