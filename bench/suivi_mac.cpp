// A registered folder of 10,000 files of 64 KiB renamed on disk: reading the
// registry, sorting the batch with the fingerprints of the new paths, and
// matching them to the vanished ones must cost no more than hashing the same
// files with `find … | xargs -0 sha256sum` (target: a time ratio of at most
// 1.25), page cache warm for both.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/commun/reglage.hpp"
#include "bench/commun/dossier_temporaire.hpp"
#include "bench/commun/ratio.hpp"
#include "dossiers/suivi_mac_rejeu.hpp"
#include "envois/empreinte.hpp"
#include "noyau/appli.hpp"
#include "service/registre.hpp"

extern char** environ;

namespace {

using namespace vrix;
namespace fs = std::filesystem;

// VRIX_BANC_FICHIERS makes the folder smaller for a quick run.
const std::size_t FICHIERS = banc::reglage("VRIX_BANC_FICHIERS", 10'000);
constexpr std::size_t TAILLE = 64 * 1024;

using banc::DossierTemporaire;
using banc::nouvelle_appli;

struct Banc {
  DossierTemporaire dossier{"suivi-mac"};
  fs::path racine = dossier.chemin / "Musique";
  fs::path avant = racine / "Morceau" / "Prises";
  fs::path apres = racine / "Morceau" / "Prises renommées";
  std::unique_ptr<Appli> app = nouvelle_appli();
  std::string texte_registre;
  std::vector<std::pair<std::string, std::string>> faits;

  Banc() {
    fs::create_directories(avant);
    registre::Registre r;
    r.projets[(racine / "Morceau").string()] = "projet";
    std::mt19937_64 g(5);
    std::string contenu(TAILLE, '\0');
    for (std::size_t i = 0; i < FICHIERS; ++i) {
      for (std::size_t j = 0; j + 8 <= contenu.size(); j += 8) {
        const std::uint64_t v = g();
        std::memcpy(contenu.data() + j, &v, 8);
      }
      const auto chemin = avant / fmt::format("prise {:05}.wav", i);
      std::ofstream(chemin, std::ios::binary).write(contenu.data(), static_cast<std::streamsize>(contenu.size()));
      const auto e = importation::empreinte(*app, chemin, TAILLE);
      if (!e) throw std::runtime_error("empreinte du fichier d'essai");
      r.fichiers[chemin.string()] = {fmt::format("f{}", i), "projet", 1, *e, TAILLE, 0, "site"};
      faits.emplace_back(chemin.string(), fmt::format("f{}", i));
    }
    texte_registre = registre::serialiser(r);
    fs::rename(avant, apres);
    // Both sides read from a warm page cache.
    for (const auto& f : fs::directory_iterator(apres)) {
      std::ifstream in(f.path(), std::ios::binary);
      in.read(contenu.data(), static_cast<std::streamsize>(contenu.size()));
    }
  }
};

Banc& banc() {
  static Banc b;
  return b;
}

// One round only: the process's fingerprint cache would answer a second one.
void rejeu_tri_et_appariement(benchmark::State& etat) {
  auto& b = banc();
  for (auto _ : etat) {
    const auto r = registre::analyser(b.texte_registre);
    if (!r) etat.SkipWithError("registre illisible");
    const auto tri = suivi_mac::trier(*b.app, *r, b.faits, b.racine, {b.avant, b.apres});
    const auto a = suivi_mac::apparier(tri);
    if (a.paires.size() != FICHIERS) etat.SkipWithError("appariement incomplet");
    benchmark::DoNotOptimize(a);
  }
}

void find_sha256sum(benchmark::State& etat) {
  auto& b = banc();
  const std::string commande = fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum > /dev/null", b.apres.string());
  char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(commande.c_str()), nullptr};
  for (auto _ : etat) {
    pid_t pid = 0;
    int statut = 0;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, args, environ) != 0 || ::waitpid(pid, &statut, 0) != pid ||
        !WIFEXITED(statut) || WEXITSTATUS(statut) != 0) {
      etat.SkipWithError("sha256sum a échoué");
    }
  }
}

BENCHMARK(rejeu_tri_et_appariement)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(find_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(
      argc, argv,
      {{"rejeu_tri_et_appariement/iterations:1/real_time", "find_sha256sum/iterations:1/real_time"}});
}
