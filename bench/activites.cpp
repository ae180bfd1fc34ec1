// The file states of a whole activity folder (100,000 files in 1,000
// projects, every file known to the registry with its size and time) must
// cost at most about twice what `find` takes to list the same sizes and
// times (target: a ratio of at most 2, an estimate).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "activites/etats_fichiers.hpp"
#include "base/texte.hpp"
#include "bench/commun/appli_locale.hpp"
#include "bench/commun/reglage.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/ratio.hpp"
#include "envois/empreinte.hpp"
#include "noyau/appli.hpp"

extern char** environ;

namespace {

using namespace vrix;
namespace fs = std::filesystem;

constexpr int FICHIERS_PAR_PROJET = 100;
// VRIX_BANC_FICHIERS makes the folder smaller for a quick run.
const int PROJETS =
    static_cast<int>(std::max<std::uint64_t>(1, banc::reglage("VRIX_BANC_FICHIERS", 100'000) / FICHIERS_PAR_PROJET));

struct Projet {
  fs::path dossier;
  std::string id;
  std::vector<activite::FichierSite> site;
};

struct Banc {
  fs::path racine = banc::bac_a_sable("activites");
  std::unique_ptr<Appli> app;
  std::vector<Projet> projets;
  activite::Connus connus;

  Banc() {
    app = banc::appli_locale();
    for (int p = 0; p < PROJETS; ++p) {
      Projet projet{racine / "Son" / ("Projet " + std::to_string(p)), "p" + std::to_string(p), {}};
      fs::create_directories(projet.dossier / "Stems");
      for (int f = 0; f < FICHIERS_PAR_PROJET; ++f) {
        const bool dans_stems = f % 4 == 0;
        const std::string nom = "son " + std::to_string(f) + ".wav";
        const fs::path chemin = projet.dossier / (dans_stems ? fs::path("Stems") / nom : fs::path(nom));
        std::ofstream(chemin, std::ios::binary) << "RIFF" << f;
        struct stat s {};
        if (::stat(chemin.c_str(), &s) != 0) throw std::runtime_error("stat");
        const std::string id = projet.id + "-" + std::to_string(f);
        const std::string empreinte = "e" + id;
        projet.site.push_back({.id = id,
                               .nom = nom,
                               .sous_dossier = dans_stems ? std::optional<std::string>("Stems") : std::nullopt,
                               .empreinte = empreinte,
                               .taille = static_cast<std::uint64_t>(s.st_size),
                               .version = 1});
        connus.emplace(texte::remplacer_invalides(chemin.native()),
                       registre::Fiche{.fichier = id,
                                       .projet = projet.id,
                                       .version = 1,
                                       .empreinte = empreinte,
                                       .taille = static_cast<std::uint64_t>(s.st_size),
                                       .modifie = static_cast<std::uint64_t>(s.st_mtim.tv_sec),
                                       .origine = "site"});
      }
      projets.push_back(std::move(projet));
    }
  }
  ~Banc() {
    std::error_code e;
    fs::remove_all(racine, e);
  }
};

Banc& le_banc() {
  static Banc b;
  return b;
}

void etats_de_l_activite(benchmark::State& etat) {
  auto& b = le_banc();
  std::size_t lus = 0;
  const activite::Empreinte empreinte = [&](const activite::FichierLocal& f) {
    ++lus;  // never, when every entry holds
    return importation::empreinte(*b.app, f.chemin, f.taille);
  };
  const activite::DejaEnvoye deja_envoye = [](const std::string&) { return false; };
  for (auto _ : etat) {
    std::size_t lignes = 0;
    for (const auto& p : b.projets) {
      const auto locaux = activite::fichiers_locaux(p.dossier);
      const auto c = activite::comparer(p.id, locaux, p.site, b.connus, empreinte, deja_envoye);
      lignes += c.lignes.size();
    }
    if (lignes != static_cast<std::size_t>(PROJETS * FICHIERS_PAR_PROJET)) etat.SkipWithError("lignes en trop");
    benchmark::DoNotOptimize(lignes);
  }
  if (lus != 0) etat.SkipWithError("un fichier connu a été lu");
}

void find_tailles_et_dates(benchmark::State& etat) {
  auto& b = le_banc();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string dossier = (b.racine / "Son").string();
  char* args[] = {const_cast<char*>("find"),   const_cast<char*>(dossier.c_str()),  const_cast<char*>("-type"),
                  const_cast<char*>("f"),      const_cast<char*>("-printf"),        const_cast<char*>("%s %T@\n"),
                  nullptr};
  for (auto _ : etat) {
    pid_t pid = 0;
    int statut = 0;
    if (::posix_spawnp(&pid, "find", &actions, nullptr, args, environ) != 0 || ::waitpid(pid, &statut, 0) != pid ||
        !WIFEXITED(statut) || WEXITSTATUS(statut) != 0) {
      etat.SkipWithError("find a échoué");
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(etats_de_l_activite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(find_tailles_et_dates)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(
      argc, argv, {{"etats_de_l_activite/iterations:3/real_time", "find_tailles_et_dates/iterations:3/real_time"}});
}
