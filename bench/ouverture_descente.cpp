// The files of one project brought down before it opens (1,000 files, 1 GiB,
// six at a time) must keep up with curl fetching the same signed addresses,
// six at a time, into the same layout, then `sync` (target: at least 0.7 of
// its throughput; the descent also asks each address of the site, syncs,
// fingerprints and records every file). The ratio printed is curl's time over
// ours. VRIX_BANC_FICHIERS and VRIX_BANC_OCTETS make a smaller project for a
// quick run.
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
#include "logiciels/ouverture_fichiers.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

const std::string PROJET = "7a000000-0000-4000-8000-000000000002";

struct Fichier {
  std::string id;
  std::string stockage;
  std::string nom;
  std::uint64_t taille = 0;
};

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::vector<Fichier> fichiers;
  std::uint64_t octets = 0;
  fs::path projet() const { return racine / "maison" / "VRIX" / "Banc"; }
  fs::path par_curl() const { return racine / "curl" / "Banc"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("ouverture");
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());
  const auto n = static_cast<std::size_t>(vrix::banc::reglage("VRIX_BANC_FICHIERS", 1'000));
  const auto liste = vrix::banc::tailles(n, vrix::banc::reglage("VRIX_BANC_OCTETS", 1ull << 30));
  for (std::size_t i = 0; i < n; ++i) {
    d.publier_fichier(PROJET, fmt::format("piste {:04}.wav", i),
                      vrix::essai::octets_pseudo_aleatoires(liste[i], static_cast<unsigned>(i)));
    b.octets += liste[i];
  }
  for (const auto& f : d.base().lire("files")) {
    b.fichiers.push_back({f.value("id", ""), f.value("storage_path", ""), f.value("name", ""),
                          f.value("size_bytes", std::uint64_t{0})});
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

void descente(benchmark::State& etat) {
  Banc& b = banc();
  std::vector<vrix::ouvrir::FichierADescendre> liste;
  std::map<std::string, std::uint32_t> versions;
  for (const auto& f : b.fichiers) {
    liste.push_back({f.id, b.projet() / f.nom, f.taille});
    versions[f.id] = 1;
  }
  for (auto _ : etat) {
    etat.PauseTiming();
    vider(b.projet());
    etat.ResumeTiming();
    auto f = boost::asio::co_spawn(b.app->executeur(),
                                   vrix::ouvrir::descendre_du_site(*b.app, "banc", PROJET, liste, versions, true),
                                   boost::asio::use_future);
    if (auto r = f.get(); !r) etat.SkipWithError(r.error().c_str());
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * b.octets));
}

// The same addresses, signed as the site signs them, six at a time in one curl process.
void par_curl(benchmark::State& etat) {
  Banc& b = banc();
  using vrix::banc::executer_programme;
  for (auto _ : etat) {
    etat.PauseTiming();
    vider(b.par_curl());
    std::vector<std::pair<std::string, fs::path>> fichiers;
    for (const auto& fichier : b.fichiers) fichiers.emplace_back(fichier.stockage, b.par_curl() / fichier.nom);
    const auto a = vrix::banc::curl_en_lot(*b.double_service, b.racine / "curl.conf", fichiers,
                                           {"--no-progress-meter", "--parallel", "--parallel-max", "6"});
    etat.ResumeTiming();
    executer_programme(etat, a);
    executer_programme(etat, {"sync"});
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * b.octets));
}

BENCHMARK(descente)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(par_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv, {{"par_curl/iterations:1/real_time", "descente/iterations:1/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
