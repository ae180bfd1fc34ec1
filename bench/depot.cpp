// The direct engine's upload of one file must keep up with curl sending the
// same requests (target: at least 0.9 of its throughput): a 64 MiB file in
// one request, whose bytes both digest first (the engine checks what it
// sends; curl's side runs `openssl dgst -sha256`), and a 1 GiB file in 8 MiB
// parts, which curl sends from the parts cut beforehand. Each round goes
// under a new name, the stored objects dropped between rounds; the main
// window has no focus, so the gate lets three requests through. The ratio
// printed is our time over curl's (at most 1.11).
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/commun/ratio.hpp"
#include "envois/depot.hpp"
#include "noyau/lancement.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/depot_transfert.hpp"
#include "noyau/appli.hpp"
#include "service/client_http.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

constexpr std::uint64_t SIMPLE = 64ull << 20;
constexpr std::uint64_t GROS = 1ull << 30;
constexpr std::uint64_t MORCEAU = 8ull << 20;
const std::string PROJET = "5a1b2c3d-0000-4000-8000-00000000be11";

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::string jeton;
  std::string sha_simple, sha_gros;
  int tour = 0;
  fs::path simple() const { return racine / "simple.bin"; }
  fs::path gros() const { return racine / "gros.bin"; }
  fs::path morceau(std::uint64_t k) const { return racine / "morceaux" / std::to_string(k); }
};

Banc& banc() {
  static Banc b;
  return b;
}

void poser(const fs::path& chemin, const std::string& octets) {
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  f.write(octets.data(), static_cast<std::streamsize>(octets.size()));
  if (!f) throw std::runtime_error("écriture de " + chemin.string());
}

void preparer() {
  Banc& b = banc();
  char modele[] = "/tmp/vrix-banc-depot-XXXXXX";
  if (::mkdtemp(modele) == nullptr) throw std::runtime_error("dossier temporaire");
  b.racine = modele;
  fs::create_directories(b.racine / "morceaux");
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  o.seuil_simple = SIMPLE;
  b.double_service = std::make_unique<DoubleService>(o);
  if (auto r = b.double_service->demarrer(); !r) throw std::runtime_error(r.error());
  b.jeton = b.double_service->jeton({"3f0c8e9a-0000-4000-8000-0000000000b1", "banc@exemple.test"}, 86'400);

  std::string simple = vrix::essai::octets_pseudo_aleatoires(SIMPLE, 1);
  poser(b.simple(), simple);
  b.sha_simple = vrix::depot::empreinte_octets(simple);
  simple = {};
  std::string gros = vrix::essai::octets_pseudo_aleatoires(GROS, 2);
  poser(b.gros(), gros);
  b.sha_gros = vrix::depot::empreinte_octets(gros);
  for (std::uint64_t k = 1; k <= GROS / MORCEAU; ++k) poser(b.morceau(k), gros.substr((k - 1) * MORCEAU, MORCEAU));

  vrix::Appli::Options a;
  a.reglages = b.double_service->reglages();
  b.app = std::make_unique<vrix::Appli>(std::move(a));
  vrix::main::FOCUS_PRINCIPALE = false;
}

vrix::depot::Contexte contexte() {
  Banc& b = banc();
  return {b.app->reglages().site, &vrix::main::client_http(*b.app), b.jeton, PROJET};
}

// A round's file under a name of its own, so the site holds nothing of it.
vrix::depot::Fichier fichier(bool gros) {
  Banc& b = banc();
  const std::string nom = (gros ? "gros-" : "simple-") + std::to_string(++b.tour) + ".bin";
  return {.chemin = gros ? b.gros() : b.simple(), .nom = nom, .octets = gros ? GROS : SIMPLE,
          .sha256 = gros ? b.sha_gros : b.sha_simple, .nature = "autre"};
}

void executer_programme(benchmark::State& etat, std::vector<std::string> arguments, bool sortie_muette = false) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (sortie_muette && std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int statut = 0;
  if (pid < 0 || ::waitpid(pid, &statut, 0) != pid || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0)
    etat.SkipWithError(("échec de " + arguments[0]).c_str());
}

void moteur(benchmark::State& etat, bool gros) {
  for (auto _ : etat) {
    etat.PauseTiming();
    banc().double_service->vider_objets();
    const vrix::depot::Fichier f = fichier(gros);
    const vrix::depot::Contexte c = contexte();
    etat.ResumeTiming();
    auto futur = boost::asio::co_spawn(banc().app->executeur(), vrix::depot::envoyer_morceaux(c, f),
                                       boost::asio::use_future);
    auto r = futur.get();
    if (!r) etat.SkipWithError(r.error().c_str());
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (gros ? GROS : SIMPLE)));
}

// One request of the curl command line, with the engine's headers.
void requete(std::vector<std::string>& a, const std::vector<std::pair<std::string, std::string>>& entetes) {
  Banc& b = banc();
  if (!a.empty()) a.push_back("--next");
  else a.push_back("curl");
  for (const char* option : {"-sS", "-f", "-o", "/dev/null"}) a.push_back(option);
  a.push_back("--cacert");
  a.push_back(b.double_service->ac().string());
  for (const auto& [nom, valeur] : entetes) {
    a.push_back("-H");
    a.push_back(nom + ": " + valeur);
  }
}

void par_curl(benchmark::State& etat, bool gros) {
  Banc& b = banc();
  const std::string depot = b.app->reglages().site + "/api/depot/" + PROJET;
  const std::vector<std::pair<std::string, std::string>> json = {{"Authorization", "Bearer " + b.jeton},
                                                                 {"Content-Type", "application/json"}};
  for (auto _ : etat) {
    etat.PauseTiming();
    b.double_service->vider_objets();
    const vrix::depot::Fichier f = fichier(gros);
    const vrix::depot::Contexte c = contexte();
    std::string envoi;
    if (gros) {
      // The upload opened beforehand, so the command knows its id: the /init
      // it sends is answered with the same open upload.
      auto futur =
          boost::asio::co_spawn(b.app->executeur(), vrix::depot::ouvrir_envoi(c, f), boost::asio::use_future);
      auto o = futur.get();
      if (!o || !std::holds_alternative<vrix::depot::Morceaux>(*o)) {
        etat.SkipWithError("ouverture");
        break;
      }
      envoi = std::get<vrix::depot::Morceaux>(*o).envoiId;
    }
    std::vector<std::string> a;
    requete(a, json);
    a.insert(a.end(), {"--data-binary", vrix::depot::corps_init(f).dump(), depot + "/init"});
    if (!gros) {
      requete(a, vrix::depot::entetes_envoi_simple(c, f));
      a.insert(a.end(), {"--data-binary", "@" + f.chemin.string(), depot});
    } else {
      const std::vector<std::pair<std::string, std::string>> octets = {{"Authorization", "Bearer " + b.jeton},
                                                                       {"Content-Type", "application/octet-stream"}};
      for (std::uint64_t k = 1; k <= GROS / MORCEAU; ++k) {
        requete(a, octets);
        a.insert(a.end(), {"-X", "PUT", "--data-binary", "@" + b.morceau(k).string(),
                           depot + "/morceau?envoi=" + envoi + "&n=" + std::to_string(k)});
      }
      requete(a, json);
      a.insert(a.end(), {"--data-binary", nlohmann::json{{"envoiId", envoi}}.dump(), depot + "/fin"});
    }
    etat.ResumeTiming();
    if (!gros) executer_programme(etat, {"openssl", "dgst", "-sha256", f.chemin.string()}, true);
    executer_programme(etat, a);
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (gros ? GROS : SIMPLE)));
}

BENCHMARK_CAPTURE(moteur, simple, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(par_curl, simple, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(moteur, morceaux, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(par_curl, morceaux, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(
      argc, argv,
      {{"moteur/simple/iterations:5/real_time", "par_curl/simple/iterations:5/real_time"},
       {"moteur/morceaux/iterations:2/real_time", "par_curl/morceaux/iterations:2/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
