// The studio's second complete pass of a launch: 100,000 files already sent
// in 50 artists and 500 projects, each artist found with nothing new, so
// nothing is asked of the service about any artist; against
// `find <racine> -type f -printf '%s %T@\n'` over the same tree. The ratio
// printed is our time over find's (target: at most 2, an estimate), page
// cache warm.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/studio_passe.hpp"
#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "service/registre.hpp"
#include "service/studio.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

constexpr int ARTISTES = 50;
constexpr int PROJETS_PAR_ARTISTE = 10;
const int FICHIERS_PAR_PROJET =
    static_cast<int>(vrix::banc::reglage("VRIX_BANC_FICHIERS", 100'000) / (ARTISTES * PROJETS_PAR_ARTISTE));

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  fs::path studio() const { return racine / "Studio"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

std::size_t demandes_d_artistes() {
  std::size_t n = 0;
  for (const auto& v : banc().double_service->journal())
    if (v.chemin.find("dossier_artiste_du_studio") != std::string::npos) ++n;
  return n;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("passe_studio");
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  if (auto r = b.double_service->demarrer(); !r) throw std::runtime_error(r.error());
  b.app = vrix::banc::appli_connectee(*b.double_service, std::make_unique<vrix::plateforme::essai::NuageEssai>());
  auto& app = *b.app;

  std::vector<vrix::miroir::Fait> faits;
  for (int a = 0; a < ARTISTES; ++a) {
    for (int p = 0; p < PROJETS_PAR_ARTISTE; ++p) {
      const fs::path projet = b.studio() / fmt::format("Artiste {:02}", a) / fmt::format("Chanson {:02}", p);
      fs::create_directories(projet / "Samples");
      vrix::registre::relier(app, projet, fmt::format("00000000-0000-4000-8000-{:06}{:06}", a, p));
      for (int f = 0; f < FICHIERS_PAR_PROJET; ++f) {
        const fs::path chemin = f == 0   ? projet / fmt::format("Chanson {:02}.als", p)
                                : f % 4 == 0 ? projet / "Samples" / fmt::format("son {}.wav", f)
                                             : projet / fmt::format("piste {}.wav", f);
        std::ofstream(chemin, std::ios::binary) << "RIFF" << f;
        struct stat s {};
        ::stat(chemin.c_str(), &s);
        faits.push_back({vrix::registre::cle_du_chemin(chemin), static_cast<std::uint64_t>(s.st_size),
                         static_cast<std::uint64_t>(s.st_mtim.tv_sec), fmt::format("f-{}-{}-{}", a, p, f)});
      }
    }
  }
  vrix::miroir::ajouter_faits(app, faits);
  vrix::registre::appliquer(app);
  vrix::registre::vider(app);
  vrix::studio::Config c;
  c.racine = b.studio().string();
  c.actif = true;
  c.sans_attendre = true;
  const auto donnees = app.dossier_donnees();
  if (!donnees) throw std::runtime_error("dossier de données");
  fs::create_directories(*donnees);
  std::ofstream(*donnees / "studio-artists.json") << vrix::studio::texte_config(c);
  // The first complete pass of the launch is behind.
  app.etat_ou_nouveau<vrix::studio::PassageCompletFait>().avec([](auto& f) { f.fait = true; });
}

void passer() {
  Banc& b = banc();
  auto fin = vrix::asio::co_spawn(b.app->executeur(), vrix::studio::passage_complet(*b.app), vrix::asio::use_future)
                 .get();
  if (fin) throw std::runtime_error(*fin);
}

void passe_studio(benchmark::State& etat) {
  for (auto _ : etat) passer();
  if (demandes_d_artistes() != 0) etat.SkipWithError("un artiste a été demandé au service");
}

void par_find(benchmark::State& etat) {
  const std::string studio = banc().studio().string();
  for (auto _ : etat) vrix::banc::executer_programme(etat, {"find", studio, "-type", "f", "-printf", "%s %T@\\n"}, true);
}

BENCHMARK(passe_studio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(par_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  // One run of each before measuring: the page cache is warm for both.
  passer();
  if (std::system(("find '" + banc().studio().string() + "' -type f > /dev/null").c_str()) != 0) return 1;
  int r = vrix::banc::executer(argc, argv, {{"passe_studio/iterations:5/real_time", "par_find/iterations:5/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
