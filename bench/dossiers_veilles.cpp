// A watched folder of 100,000 sounds in 1,000 folders, page cache warm: an
// import watch's addition (the walk that fills the files already seen, and
// veilles.json written with them) and a plain watch's first look at what is
// already there, each against `find <root> -type f -name '*.wav'` in the same
// run (target: at most 2 times its time).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/commun/appli_locale.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "import/veille.hpp"
#include "noyau/appli.hpp"

namespace {

using namespace vrix;
namespace fs = std::filesystem;

constexpr std::size_t SONS_PAR_DOSSIER = 100;

struct Banc {
  fs::path bac = banc::bac_a_sable("dossiers-veilles");
  fs::path racine = bac / "Sons";
  std::size_t sons = 0;
  std::unique_ptr<Appli> app;

  Banc() {
    // VRIX_BANC_FICHIERS makes the tree smaller for a quick run.
    const auto dossiers = std::max<std::uint64_t>(1, banc::reglage("VRIX_BANC_FICHIERS", 100'000) / SONS_PAR_DOSSIER);
    char nom[64];
    for (std::uint64_t d = 0; d < dossiers; ++d) {
      std::snprintf(nom, sizeof nom, "Session %04llu", static_cast<unsigned long long>(d));
      const fs::path dossier = racine / nom;
      fs::create_directories(dossier);
      for (std::size_t s = 0; s < SONS_PAR_DOSSIER; ++s) {
        std::snprintf(nom, sizeof nom, "prise %03zu.wav", s);
        const int fd = ::open((dossier / nom).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "RIFF", 4) != 4 || ::close(fd) != 0) throw std::runtime_error("écriture du dossier d'essai");
        ++sons;
      }
    }
    app = banc::appli_locale(2);
    app->gerer(veille::Veilles{});
  }
  ~Banc() {
    std::error_code e;
    fs::remove_all(bac, e);
  }
};

Banc& banc() {
  static Banc b;
  return b;
}

void ajouter_veille_import(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) {
    etat.PauseTiming();
    b.app->etat<veille::Veilles>().avec([](veille::Veilles& v) { v = {}; });
    etat.ResumeTiming();
    if (!veille::ajouter(*b.app, b.racine, "p", "Banc", true)) etat.SkipWithError("veille refusée");
    // Counted in place: copying 100,000 keys would be measured with the addition.
    if (b.app->etat<veille::Veilles>().avec([](const veille::Veilles& v) { return v.vus.size(); }) != b.sons) {
      etat.SkipWithError("sons manquants");
    }
  }
}

void noter_existants(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) {
    etat.PauseTiming();
    b.app->etat_ou_nouveau<veille::Candidats>().avec([](veille::Candidats& c) { c.fichiers.clear(); });
    etat.ResumeTiming();
    veille::noter_existants(*b.app, b.racine.string());
    if (b.app->etat_ou_nouveau<veille::Candidats>().avec([](const veille::Candidats& c) { return c.fichiers.size(); }) !=
        b.sons) {
      etat.SkipWithError("sons manquants");
    }
  }
}

void find_wav(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) banc::executer_programme(etat, {"find", b.racine.string(), "-type", "f", "-name", "*.wav"}, true);
}

BENCHMARK(ajouter_veille_import)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(noter_existants)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(find_wav)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(argc, argv,
                              {{"ajouter_veille_import/iterations:3/real_time", "find_wav/iterations:3/real_time"},
                               {"noter_existants/iterations:3/real_time", "find_wav/iterations:3/real_time"}});
}
