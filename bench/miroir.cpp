// The mirror walks each followed folder at every pass: 100,000 files in
// 1,000 project folders under "En cours" and "Sortis", against find listing
// the same tree with each file's size and time. The ratio printed is our
// time over find's (target: at most 1.2), page cache warm.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "miroir/chemins_projets.hpp"
#include "noyau/appli.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int PROJETS = 1000;
constexpr int FICHIERS_PAR_PROJET = 100;

struct Banc {
  fs::path racine;
  std::unique_ptr<vrix::Appli> app;
  fs::path suivi() const { return racine / "Musique"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  char modele[] = "/tmp/vrix-banc-miroir-XXXXXX";
  if (::mkdtemp(modele) == nullptr) throw std::runtime_error("dossier temporaire");
  b.racine = modele;
  for (int p = 0; p < PROJETS; ++p) {
    const fs::path projet = b.suivi() / (p % 2 ? "Sortis" : "En cours") / ("Projet " + std::to_string(p));
    fs::create_directories(projet / "Samples");
    for (int f = 0; f < FICHIERS_PAR_PROJET; ++f) {
      fs::path chemin;
      if (f == 0) {
        chemin = projet / ("Projet " + std::to_string(p) + ".als");
      } else if (f % 4 == 0) {
        chemin = projet / "Samples" / ("son " + std::to_string(f) + ".wav");
      } else {
        chemin = projet / ("piste " + std::to_string(f) + ".wav");
      }
      std::ofstream(chemin, std::ios::binary) << "RIFF" << f;
    }
  }
  vrix::Appli::Options o;
  o.reglages = vrix::Reglages::de_construction();
  b.app = std::make_unique<vrix::Appli>(std::move(o));
  // One walk of each before measuring: the page cache is warm for both.
  (void)vrix::miroir::fichiers_des_projets(*b.app, b.suivi(), {});
  if (std::system(("find '" + b.suivi().string() + "' > /dev/null").c_str()) != 0) throw std::runtime_error("find");
}

void parcours(benchmark::State& etat) {
  Banc& b = banc();
  const vrix::miroir::ContexteParcours contexte;
  std::size_t n = 0;
  for (auto _ : etat) {
    auto [fichiers, autres] = vrix::miroir::fichiers_des_projets(*b.app, b.suivi(), contexte);
    n = fichiers.size();
    benchmark::DoNotOptimize(autres.data());
  }
  if (n != static_cast<std::size_t>(PROJETS * FICHIERS_PAR_PROJET)) etat.SkipWithError("fichiers manquants");
}

void par_find(benchmark::State& etat) {
  const std::string suivi = banc().suivi().string();
  for (auto _ : etat) vrix::banc::executer_programme(etat, {"find", suivi, "-printf", "%s %T@\n"}, true);
}

BENCHMARK(parcours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(par_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv, {{"parcours/iterations:5/real_time", "par_find/iterations:5/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
