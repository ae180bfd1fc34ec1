// The whole-file digest must keep up with OpenSSL's own tool on the same file
// (target: at least 0.9 of its throughput, a time ratio of at most 1.11), and
// the content fingerprint must cost the same for a 1 GiB file as for a 1 MiB
// one, since both read 512 KiB (target: a ratio of at most 1.5).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/commun/dossier_temporaire.hpp"
#include "bench/commun/ratio.hpp"
#include "envois/depot.hpp"
#include "envois/empreinte.hpp"
#include "noyau/appli.hpp"

extern char** environ;

namespace {

using namespace vrix;
namespace fs = std::filesystem;

constexpr std::uint64_t GIO = 1024ull * 1024 * 1024;
constexpr std::uint64_t MIO = 1024ull * 1024;

void remplir(const fs::path& chemin, std::uint64_t taille) {
  std::ofstream f(chemin, std::ios::binary);
  std::mt19937_64 g(7);
  std::string morceau(16 * MIO, '\0');
  for (std::uint64_t fait = 0; fait < taille;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(morceau.size(), taille - fait));
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      const std::uint64_t v = g();
      std::memcpy(morceau.data() + i, &v, 8);
    }
    f.write(morceau.data(), static_cast<std::streamsize>(n));
    fait += n;
  }
  if (!f.flush()) throw std::runtime_error("écriture du fichier d'essai");
}

using banc::DossierTemporaire;
using banc::nouvelle_appli;

struct Banc {
  DossierTemporaire dossier{"empreintes"};
  fs::path gros = dossier.chemin / "gros.bin";
  fs::path petit = dossier.chemin / "petit.bin";
  std::unique_ptr<Appli> app = nouvelle_appli();

  Banc() {
    remplir(gros, GIO);
    remplir(petit, MIO);
    // Both sides read from a warm page cache.
    if (!depot::empreinte_fichier(*app, gros)) throw std::runtime_error("lecture du fichier d'essai");
  }
};

Banc& banc() {
  static Banc b;
  return b;
}

void empreinte_fichier_1gio(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) {
    auto e = depot::empreinte_fichier(*b.app, b.gros);
    if (!e) etat.SkipWithError(e.error().c_str());
    benchmark::DoNotOptimize(e);
  }
  etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * GIO));
}

void openssl_dgst_1gio(benchmark::State& etat) {
  auto& b = banc();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string chemin = b.gros.string();
  char* args[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>(chemin.c_str()), nullptr};
  for (auto _ : etat) {
    pid_t pid = 0;
    int statut = 0;
    if (::posix_spawnp(&pid, "openssl", &actions, nullptr, args, environ) != 0 || ::waitpid(pid, &statut, 0) != pid ||
        !WIFEXITED(statut) || WEXITSTATUS(statut) != 0) {
      etat.SkipWithError("openssl dgst a échoué");
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * GIO));
}

// Each call passes a size the cache has not seen, so that every call reads
// both blocks.
void empreinte(benchmark::State& etat, const fs::path& chemin, std::uint64_t taille_reelle) {
  auto& b = banc();
  std::uint64_t taille = 2 * 256 * 1024 + 1;
  for (auto _ : etat) {
    auto e = importation::empreinte(*b.app, chemin, taille);
    if (!e) etat.SkipWithError("pas d'empreinte");
    benchmark::DoNotOptimize(e);
    if (++taille > taille_reelle) taille = 2 * 256 * 1024 + 1;
  }
}

void empreinte_1gio(benchmark::State& etat) { empreinte(etat, banc().gros, GIO); }
void empreinte_1mio(benchmark::State& etat) { empreinte(etat, banc().petit, MIO); }

BENCHMARK(empreinte_fichier_1gio)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(openssl_dgst_1gio)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(empreinte_1gio)->Unit(benchmark::kMicrosecond);
BENCHMARK(empreinte_1mio)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(argc, argv,
                        {{"empreinte_fichier_1gio/iterations:5/real_time", "openssl_dgst_1gio/iterations:5/real_time"},
                         {"empreinte_1gio", "empreinte_1mio"}});
}
