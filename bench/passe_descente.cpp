// A first download pass of one project (10,000 files, 2 GiB, 4 KiB to 4 MiB
// each) must keep up with curl fetching the same signed addresses one after
// the other in one process into the same layout, then `sync` (target: at
// least 0.9 of its throughput; the pass also plans, fingerprints, syncs and
// registers each file). The ratio printed is curl's time over ours. The time
// of a pass with nothing to do is printed beside.
// VRIX_BANC_FICHIERS and VRIX_BANC_OCTETS make a smaller project for a quick run.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/curl_en_lot.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "bench/commun/tailles.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

const std::string ORG = "0b0b0000-0000-4000-8000-00000000000a";
const std::string PROJET = "7a000000-0000-4000-8000-000000000001";

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::vector<std::pair<std::string, std::string>> objets;  // (storage path, file name)
  std::uint64_t octets = 0;
  fs::path suivi() const { return racine / "maison" / "VRIX"; }
  fs::path par_curl() const { return racine / "curl"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("passe");
  fs::create_directories(b.suivi());

  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());
  d.base().ajouter("projects", nlohmann::json::array({{{"id", PROJET},
                                                      {"org_id", ORG},
                                                      {"title", "Banc"},
                                                      {"folder_id", nullptr},
                                                      {"deleted_at", nullptr}}}));
  const auto n = static_cast<std::size_t>(vrix::banc::reglage("VRIX_BANC_FICHIERS", 10'000));
  const auto liste = vrix::banc::tailles(n, vrix::banc::reglage("VRIX_BANC_OCTETS", 2ull << 30));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string nom = fmt::format("piste {:05}.wav", i);
    d.publier_fichier(PROJET, nom, vrix::essai::octets_pseudo_aleatoires(liste[i], static_cast<unsigned>(i)));
    b.octets += liste[i];
  }
  for (const auto& f : d.base().lire("files")) {
    b.objets.emplace_back(f.value("storage_path", ""), f.value("name", ""));
  }

  auto nuage = std::make_unique<vrix::plateforme::essai::NuageEssai>();
  // The floor of 15 GB is not what is measured here.
  nuage->fixer_place_libre(1ull << 60);
  b.app = vrix::banc::appli_connectee(d, std::move(nuage));
}

void vider(const fs::path& dossier) {
  std::error_code ec;
  fs::remove_all(dossier, ec);
  fs::create_directories(dossier, ec);
}

void passer(benchmark::State& etat, std::uint64_t attendus) {
  Banc& b = banc();
  auto f = boost::asio::co_spawn(b.app->executeur(), vrix::descente::passe(*b.app, ORG, b.suivi(), std::nullopt),
                                 boost::asio::use_future);
  auto r = f.get();
  if (!r) {
    etat.SkipWithError(r.error().c_str());
  } else if (r->fichiers != attendus) {
    etat.SkipWithError(fmt::format("{} fichier(s) écrits", r->fichiers).c_str());
  }
}

using vrix::banc::executer_programme;

void premiere(benchmark::State& etat) {
  for (auto _ : etat) {
    etat.PauseTiming();
    vider(banc().suivi());
    etat.ResumeTiming();
    passer(etat, banc().objets.size());
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * banc().octets));
}

void sans_changement(benchmark::State& etat) {
  for (auto _ : etat) passer(etat, 0);
}

// The same addresses, signed as the site signs them, in one curl process.
void par_curl(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat) {
    etat.PauseTiming();
    vider(b.par_curl());
    std::vector<std::pair<std::string, fs::path>> fichiers;
    for (const auto& [chemin, nom] : b.objets) fichiers.emplace_back(chemin, b.par_curl() / "Sur VRIX" / "Banc" / nom);
    const auto a = vrix::banc::curl_en_lot(*b.double_service, b.racine / "curl.conf", fichiers);
    etat.ResumeTiming();
    executer_programme(etat, a);
    executer_programme(etat, {"sync"});
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * b.octets));
}

BENCHMARK(premiere)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(par_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(sans_changement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv, {{"par_curl/iterations:1/real_time", "premiere/iterations:1/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
