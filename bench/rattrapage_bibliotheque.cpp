// The launch catch-up of one linked library folder of 100,000 registered
// files, none changed (the storage examination's fixture, 4 KiB to 4 MiB
// each), against `find <folder> -type f -printf '%s %T@\n'` in the same run:
// both stat every file, ours also checks every record and asks the site
// double nothing it need not. One untimed run warms the page cache; the
// rounds alternate, each side keeps its best time. The ratio printed is our
// time over find's (target: at most 2). VRIX_BANC_FICHIERS, VRIX_BANC_OCTETS
// and VRIX_BANC_TOURS make a quicker run.
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/commun/projet_identique.hpp"
#include "dossiers/rattrapage.hpp"
#include "noyau/appli.hpp"

namespace {

namespace fs = std::filesystem;

vrix::banc::ProjetIdentique& banc() {
  static vrix::banc::ProjetIdentique b;
  return b;
}

void rattraper() {
  auto& b = banc();
  boost::asio::co_spawn(b.app->executeur(),
                        vrix::bibliotheque::rattraper(*b.app, b.dossier(), vrix::banc::PROJET_IDENTIQUE),
                        boost::asio::use_future)
      .get();
}

}  // namespace

int main(int argc, char** argv) {
  int r = 1;
  try {
    ::setenv("VRIX_BANC_FICHIERS", "100000", 0);
    ::setenv("VRIX_BANC_OCTETS", "503316480", 0);
    vrix::banc::preparer_projet_identique(banc(), "rattrapage_bibliotheque");
    rattraper();
    const std::vector<std::string> find = {"find", banc().dossier().string(), "-type", "f", "-printf", "%s %T@\\n"};
    const auto tours = std::max<std::uint64_t>(2, vrix::banc::reglage("VRIX_BANC_TOURS", 3));
    for (std::uint64_t t = 0; t < tours; ++t) {
      benchmark::RegisterBenchmark("rattrapage", [](benchmark::State& etat) {
        for (auto _ : etat) rattraper();
      })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
      benchmark::RegisterBenchmark("par_find", [find](benchmark::State& etat) {
        for (auto _ : etat) vrix::banc::executer_programme(etat, find, true);
      })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    std::printf("%zu fichiers\n", banc().fichiers.size());
    r = vrix::banc::executer(argc, argv, {{"rattrapage/iterations:1/real_time", "par_find/iterations:1/real_time"}});
    std::printf("(notre temps sur celui de find, meilleur de chaque côté ; visé : au plus 2)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::error_code ec;
  if (!banc().racine.empty()) fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
