// An activity's project (2,000 files of 512 KiB, 1 GiB) brought down fresh on
// request must keep up with curl fetching the same signed addresses one after
// the other into the same folder, then `sync` (target: at least 0.6 of its
// throughput; the run also plans, fingerprints and registers each file). The
// ratio printed is curl's time over ours.
// VRIX_BANC_FICHIERS makes a smaller project for a quick run.
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/descente_projet.hpp"
#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/curl_en_lot.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

// Publishes a project in a service double, then times bringing it down through the application
// against one curl process given the same storage paths, followed by sync. preparer() builds the
// shared Banc in order: double, rows and files, list of objects, connected application, and lastly
// the JSON file that ties the activity to its folder. Both benchmarks read that state, so main
// calls it first. Each one empties its own destination with the timer stopped, and both report the
// same byte total.
const std::string ORG = "0a000000-0000-4000-8000-00000000000d";
const std::string PROJET = "5d000000-0000-4000-8000-000000000001";
constexpr std::uint64_t TAILLE = 512 * 1024;

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  // Read back from the double's rows, so it serves both as curl's work list and as the number of
  // files premiere expects.
  std::vector<std::pair<std::string, std::string>> objets;  // (storage path, file name)
  // With the default count, 2,000 × 524,288 = 1,048,576,000 bytes, slightly under 1 GiB.
  std::uint64_t octets = 0;
  fs::path activite() const { return racine / "maison" / "Son"; }
  fs::path par_curl() const { return racine / "curl"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("descente-projet");
  fs::create_directories(b.activite());

  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());
  using nlohmann::json;
  d.base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Banc"}}}));
  d.base().ajouter("projects", json::array({{{"id", PROJET},
                                            {"org_id", ORG},
                                            {"title", "Banc"},
                                            {"slug", "banc"},
                                            {"updated_at", "2026-01-01"},
                                            {"deleted_at", nullptr}}}));
  // The byte total and the expected count both follow from n: 100 files make 52,428,800 bytes.
  const auto n = static_cast<std::size_t>(vrix::banc::reglage("VRIX_BANC_FICHIERS", 2'000));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string nom = fmt::format("piste {:05}.wav", i);
    d.publier_fichier(PROJET, nom, vrix::essai::octets_pseudo_aleatoires(TAILLE, static_cast<unsigned>(i)));
    b.octets += TAILLE;
  }
  // A missing key gives an empty string here, whereas a key present with a null value would throw.
  for (const auto& f : d.base().lire("files")) b.objets.emplace_back(f.value("storage_path", ""), f.value("name", ""));

  auto nuage = std::make_unique<vrix::plateforme::essai::NuageEssai>();
  nuage->fixer_place_libre(1ull << 60);
  b.app = vrix::banc::appli_connectee(d, std::move(nuage));
  // The path is asked of the application, so this step can't come before its creation.
  const auto suivis = vrix::fichiers::chemin(*b.app, "activites.json");
  if (!suivis) throw std::runtime_error("dossier de données");
  // The braces build an object with one key, the activity's id, whose value is its folder. The
  // temporary stream closes at the end of the statement, so the file is complete before a download
  // starts.
  std::ofstream(*suivis) << json{{ORG, b.activite().string()}}.dump();
}

void vider(const fs::path& dossier) {
  std::error_code ec;
  // Recursive, since curl's files go into a Banc subfolder; the emptied folder is then created
  // again for the next transfer.
  fs::remove_all(dossier, ec);
  fs::create_directories(dossier, ec);
}

void premiere(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat) {
    etat.PauseTiming();
    vider(b.activite());
    // Reset in the same untimed step as the folder, so that files and records start over together.
    vrix::registre::repartir_de_zero();
    etat.ResumeTiming();
    // ORG and PROJET are namespace constants, so they outlive the coroutine even if it keeps
    // references to them.
    auto f = boost::asio::co_spawn(b.app->executeur(), vrix::activite::descendre_projet(*b.app, ORG, PROJET),
                                   boost::asio::use_future);
    auto r = f.get();
    if (!r) {
      etat.SkipWithError(r.error().c_str());
    } else if (r->recus != b.objets.size()) {
      etat.SkipWithError(fmt::format("{} fichier(s) reçus", r->recus).c_str());
    }
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * b.octets));
}

// The same addresses, signed as the site signs them, one after the other in one curl process.
void par_curl(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat) {
    etat.PauseTiming();
    vider(b.par_curl());
    std::vector<std::pair<std::string, fs::path>> fichiers;
    for (const auto& [chemin, nom] : b.objets) fichiers.emplace_back(chemin, b.par_curl() / "Banc" / nom);
    // The command is prepared before the timer resumes, so the measure covers running curl and
    // sync, not building their arguments. Its configuration file sits beside the emptied folder,
    // not in it.
    const auto a = vrix::banc::curl_en_lot(*b.double_service, b.racine / "curl.conf", fichiers);
    etat.ResumeTiming();
    vrix::banc::executer_programme(etat, a);
    // Without an argument, sync covers all file systems, so other data waiting to be written on
    // the machine also weighs on this time.
    vrix::banc::executer_programme(etat, {"sync"});
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * b.octets));
}

// One iteration, hence the "iterations:1" in the names main compares; changing it here means
// changing it there.
BENCHMARK(premiere)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(par_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv, {{"par_curl/iterations:1/real_time", "premiere/iterations:1/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  // Leaves without destroying the static Banc, so the application and the double are not torn
  // down.
  std::_Exit(r);
}
