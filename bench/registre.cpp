// dossier.json with 100,000 file records: loading it must stay close to a
// bare JSON parse of the same file (target: ratio 1.5 or less), and the
// loaded registry under 100 MB of resident memory.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "bench/commun/appli_locale.hpp"
#include "bench/commun/ratio.hpp"
#include "noyau/appli.hpp"
#include "service/registre.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vrix;

// Times three operations on one generated registry: parsing its JSON file bare, loading that file
// through the registry code, and serialising the registry back to disk. They share a fixture built
// once, which keeps both the written file and the registry it came from. The memory figure must
// come last, because it empties the in-memory registry that the write benchmark serialises.
constexpr int FICHES = 100000;

registre::Registre exemple() {
  registre::Registre r;
  for (int i = 0; i < FICHES; ++i) {
    const std::string projet = "3f2b9c1e-7a44-4d1b-9e0f-" + std::to_string(100000000000 + i % 500);
    const std::string dossier = "/home/musicienne/VRIX/Studio Nord/Projet " + std::to_string(i % 500);
    // Multiples of 200 give five distinct folders: i = 0, 200, 400, 600, 800 link projects 0, 200,
    // 400, 100, 300, and later ones rewrite the same pairs.
    if (i % 200 == 0) r.projets[dossier] = projet;
    // The file name carries i, so every key is distinct and the map holds exactly FICHES entries,
    // the count charger checks; each of the 500 folders gets 200.
    r.fichiers[dossier + "/Samples/Processed/Freeze/piste " + std::to_string(i) + ".wav"] = registre::Fiche{
        "8d1e6a0b-52c3-4f7e-a1d9-" + std::to_string(200000000000 + i), projet, static_cast<std::uint32_t>(i % 7),
        std::string(64, "0123456789abcdef"[i % 16]), 1000000u + i, 1733000000u + i, i % 2 ? "poste" : "site"};
  }
  return r;
}

struct Banc {
  fs::path racine;
  std::unique_ptr<Appli> app;
  fs::path dossier_json;
  registre::Registre registre;
};

// A data folder of its own, holding the file once written.
Banc& donnees_du_banc() {
  // Held by a pointer that is never deleted, so the application's destructor does not run at exit.
  static Banc* b = [] {
    auto* nouveau = new Banc;
    std::string modele = (fs::temp_directory_path() / "vrix-banc-registre-XXXXXX").string();
    if (::mkdtemp(modele.data()) == nullptr) std::abort();
    nouveau->racine = modele;
    ::setenv("HOME", modele.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (nouveau->racine / "donnees").c_str(), 1);
    // Created after HOME and XDG_DATA_HOME are redirected, so paths derived from them fall inside
    // the temporary folder.
    nouveau->app = banc::appli_locale();
    nouveau->dossier_json = *nouveau->app->dossier_donnees() / registre::NOM_FICHIER;
    fs::create_directories(nouveau->dossier_json.parent_path());
    nouveau->registre = exemple();
    if (!fichiers::ecrire_atomique(nouveau->dossier_json, registre::serialiser(nouveau->registre))) std::abort();
    return nouveau;
  }();
  return *b;
}

void json_nu(benchmark::State& etat) {
  for (auto _ : etat) {
    // Read again on each pass, so the baseline includes the file reading as well as the parse.
    auto texte = fichiers::lire_entier(donnees_du_banc().dossier_json);
    auto j = nlohmann::json::parse(*texte);
    benchmark::DoNotOptimize(j);
  }
}

void charger(benchmark::State& etat) {
  for (auto _ : etat) {
    etat.PauseTiming();
    // Reset with the timer paused, so its cost stays out of the load time.
    registre::repartir_de_zero();
    etat.ResumeTiming();
    auto r = registre::lire(*donnees_du_banc().app);
    if (r->fichiers.size() != FICHES) etat.SkipWithError("registre incomplet");
    benchmark::DoNotOptimize(r);
  }
}

void ecrire(benchmark::State& etat) {
  const fs::path cible = donnees_du_banc().racine / "ecrit.json";
  for (auto _ : etat) {
    auto ok = fichiers::ecrire_atomique(cible, registre::serialiser(donnees_du_banc().registre));
    if (!ok) etat.SkipWithError("écriture impossible");
  }
}

BENCHMARK(json_nu)->Unit(benchmark::kMillisecond);
BENCHMARK(charger)->Unit(benchmark::kMillisecond);
BENCHMARK(ecrire)->Unit(benchmark::kMillisecond);

// Resident pages of the process, in bytes.
long resident() {
  std::ifstream statm("/proc/self/statm");
  long total = 0;
  long residentes = 0;
  statm >> total >> residentes;
  // statm counts pages: 25,000 pages of 4,096 bytes make 102.4 MB.
  return residentes * ::sysconf(_SC_PAGESIZE);
}

void memoire_du_registre() {
  auto& b = donnees_du_banc();
  b.registre = {};
  registre::repartir_de_zero();
  ::malloc_trim(0);
  const long avant = resident();
  const auto tas_avant = ::mallinfo2().uordblks;
  auto charge = registre::lire(*b.app);
  ::malloc_trim(0);
  // Read after the trim has given freed load buffers back to the system and while charge is still
  // alive, so the difference reflects what the loaded registry retains.
  const long apres = resident();
  const auto tas_apres = ::mallinfo2().uordblks;
  std::printf("mémoire résidente du registre chargé (%zu fiches) : %.1f Mo (cible : moins de 100 Mo), dont %.1f Mo alloués\n",
              charge->fichiers.size(), static_cast<double>(apres - avant) / 1e6,
              static_cast<double>(tas_apres - tas_avant) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // Built before any measure: the first one would count it.
  (void)donnees_du_banc();
  const int code = vrix::banc::executer(argc, argv, {{"charger", "json_nu"}});
  memoire_du_registre();
  std::error_code ec;
  fs::remove_all(donnees_du_banc().racine, ec);
  return code;
}
