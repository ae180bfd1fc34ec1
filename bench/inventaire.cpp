// The storage view and pass walk every linked project folder of the library:
// 500 folders holding 100,000 files in all, against `du -s -B512` over the
// same folders. The ratio printed is our time over du's (target: at most
// 1.25, that is at least 0.8 of du's speed), page cache warm.
// VRIX_BANC_FICHIERS makes the library smaller for a quick run.
#include "miroir/inventaire.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "noyau/appli.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PROJETS = 500;
const std::size_t FICHIERS = vrix::banc::reglage("VRIX_BANC_FICHIERS", 100'000);

struct Banc {
  fs::path racine;
  std::unique_ptr<vrix::Appli> app;
  std::vector<std::string> du;
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("inventaire");
  const fs::path maison = b.racine / "maison";
  b.du = {"du", "-s", "-B512"};
  nlohmann::json liens = nlohmann::json::object();
  const std::size_t par_projet = FICHIERS / PROJETS;
  for (std::size_t p = 0; p < PROJETS; ++p) {
    const fs::path projet = maison / "VRIX" / ("Activité " + std::to_string(p % 7)) / ("Projet " + std::to_string(p));
    fs::create_directories(projet / "Samples" / "Imported");
    fs::create_directories(projet / "Ableton Project Info");
    for (std::size_t f = 0; f < par_projet; ++f) {
      fs::path chemin;
      if (f == 0) {
        chemin = projet / ("Projet " + std::to_string(p) + ".als");
      } else if (f == 1) {
        chemin = projet / "Ableton Project Info" / "Project8_1.cfg";
      } else if (f % 3 == 0) {
        chemin = projet / "Samples" / "Imported" / ("son " + std::to_string(f) + ".wav");
      } else {
        chemin = projet / ("piste " + std::to_string(f) + ".wav");
      }
      std::ofstream(chemin, std::ios::binary) << "RIFF" << f;
    }
    liens["p" + std::to_string(p)] = projet.string();
    b.du.push_back(projet.string());
  }
  const fs::path donnees = b.racine / "donnees" / "app.vrix.radivo";
  fs::create_directories(donnees);
  std::ofstream(donnees / "bibliotheque-liens.json") << liens.dump(2);
  vrix::Appli::Options o;
  o.reglages = vrix::Reglages::de_construction();
  b.app = std::make_unique<vrix::Appli>(std::move(o));
  // One walk of each before measuring: the page cache is warm for both.
  if (vrix::stockage::projets_du_mac(*b.app).size() != PROJETS) throw std::runtime_error("projets manquants");
  if (std::system(("du -s '" + (maison / "VRIX").string() + "' > /dev/null").c_str()) != 0)
    throw std::runtime_error("du");
}

void inventaire(benchmark::State& etat) {
  Banc& b = banc();
  std::size_t n = 0;
  for (auto _ : etat) {
    auto projets = vrix::stockage::projets_du_mac(*b.app);
    n = projets.size();
    benchmark::DoNotOptimize(projets.data());
  }
  if (n != PROJETS) etat.SkipWithError("projets manquants");
}

void par_du(benchmark::State& etat) {
  for (auto _ : etat) vrix::banc::executer_programme(etat, banc().du, true);
}

BENCHMARK(inventaire)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(par_du)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv, {{"inventaire/iterations:5/real_time", "par_du/iterations:5/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
