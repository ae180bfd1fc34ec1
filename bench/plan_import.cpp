// Reading a folder into an import plan, over 100,000 sounds of 4 KiB in 2,000
// project folders under 50 artist folders, page cache warm. The folder search
// and listing against `find -type f` (target: at most 5 times its time: each
// project folder is read twice, once by the search and once by the listing,
// and every name goes through the shared name filters; measured 3.9 to 4.5 on
// a loaded machine); the whole plan, every sound fingerprinted from an empty
// cache, against `find -print0 | xargs -0 sha256sum` (target: at most 1.5
// times; measured 0.5 to 0.8).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/commun/appli_locale.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "import/importation.hpp"
#include "noyau/appli.hpp"
#include "service/balayage.hpp"

namespace {

using namespace vrix;
namespace fs = std::filesystem;

constexpr int PROJETS_PAR_ARTISTE = 40;
constexpr int SONS_PAR_PROJET = 50;
constexpr std::size_t TAILLE = 4096;

struct Banc {
  fs::path bac = banc::bac_a_sable("plan-import");
  fs::path racine = bac / "Musique";
  std::vector<fs::path> sons;
  std::unique_ptr<Appli> app;

  Banc() {
    std::string contenu(TAILLE, 'a');
    char nom[64];
    // VRIX_BANC_FICHIERS makes the tree smaller for a quick run (one artist at least).
    const auto fichiers = banc::reglage("VRIX_BANC_FICHIERS", 100'000);
    const int artistes = static_cast<int>(std::max<std::uint64_t>(1, fichiers / (PROJETS_PAR_ARTISTE * SONS_PAR_PROJET)));
    for (int a = 0; a < artistes; ++a) {
      std::snprintf(nom, sizeof nom, "Artiste %02d", a);
      const fs::path artiste = racine / nom;
      for (int p = 0; p < PROJETS_PAR_ARTISTE; ++p) {
        std::snprintf(nom, sizeof nom, "Chanson %03d", p);
        const fs::path projet = artiste / nom;
        fs::create_directories(projet);
        for (int s = 0; s < SONS_PAR_PROJET; ++s) {
          std::snprintf(nom, sizeof nom, "prise %02d.wav", s);
          sons.push_back(projet / nom);
          // Each content its own, so that no sound is another's duplicate.
          std::snprintf(contenu.data(), 32, "%08zu", sons.size());
          const int fd = ::open(sons.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0 || ::write(fd, contenu.data(), contenu.size()) != static_cast<ssize_t>(contenu.size()) ||
              ::close(fd) != 0) {
            throw std::runtime_error("écriture du dossier d'essai");
          }
        }
      }
    }
    app = banc::appli_locale(2);
    app->gerer(importation::Importation{});
    // Both sides read from a warm page cache.
    if (importation::lire_dossier(*app, racine, {}).total_fichiers != sons.size()) {
      throw std::runtime_error("plan incomplet");
    }
  }
  ~Banc() {
    std::error_code e;
    fs::remove_all(bac, e);
  }

  // A new modification time for every sound: the fingerprint cache knows none of them.
  void oublier_empreintes(long seconde) {
    const timespec t[2] = {{seconde, 0}, {seconde, 0}};
    for (const auto& s : sons) ::utimensat(AT_FDCWD, s.c_str(), t, 0);
  }
};

Banc& banc() {
  static Banc b;
  return b;
}

void scanner_et_lister(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) {
    std::size_t n = 0;
    for (const auto& projet : importation::scanner(b.racine)) {
      std::vector<importation::FichierListe> fichiers;
      std::vector<importation::Session> sessions;
      importation::lister_fichiers(projet.chemin, projet.chemin, 0, fichiers, sessions);
      n += fichiers.size();
    }
    if (n != b.sons.size()) etat.SkipWithError("sons manquants");
  }
}

void find_type_f(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) banc::executer_programme(etat, {"find", b.racine.string(), "-type", "f"}, true);
}

void lire_dossier_sans_cache(benchmark::State& etat) {
  auto& b = banc();
  long seconde = 1'600'000'000;
  for (auto _ : etat) {
    etat.PauseTiming();
    b.oublier_empreintes(++seconde);
    etat.ResumeTiming();
    const auto plan = importation::lire_dossier(*b.app, b.racine, {});
    if (plan.total_fichiers != b.sons.size()) etat.SkipWithError("plan incomplet");
  }
}

void find_xargs_sha256sum(benchmark::State& etat) {
  auto& b = banc();
  const std::string commande = "find '" + b.racine.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : etat) banc::executer_programme(etat, {"sh", "-c", commande});
}

BENCHMARK(scanner_et_lister)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(find_type_f)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(lire_dossier_sans_cache)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(find_xargs_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(
      argc, argv,
      {{"scanner_et_lister/iterations:3/real_time", "find_type_f/iterations:3/real_time"},
       {"lire_dossier_sans_cache/iterations:3/real_time", "find_xargs_sha256sum/iterations:3/real_time"}});
}
