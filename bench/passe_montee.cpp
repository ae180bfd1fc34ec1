// An upload pass with nothing new over 100,000 files in 2,000 project
// folders, all in the done ledger, the site answering its reads, against
// `find <folder> -newer <stamp>` over the same tree (target: at most 1.5
// times find's time). The ratio printed is ours over find's.
// VRIX_BANC_PROJETS and VRIX_BANC_PAR_PROJET make a smaller tree for a quick run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/passe_montee.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/activites.hpp"
#include "tests/double/double_service.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

const std::string ORG = "0b0b0000-0000-4000-8000-00000000000b";
constexpr std::int64_t DATE = 1'600'000'000;

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::uint64_t fichiers = 0;
  fs::path suivi() const { return racine / "maison" / "Musique"; }
  fs::path repere() const { return racine / "repere"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void dater(const fs::path& chemin, std::int64_t secondes) {
  const struct timespec t[2] = {{secondes, 0}, {secondes, 0}};
  if (::utimensat(AT_FDCWD, chemin.c_str(), t, 0) != 0) throw std::runtime_error("date de " + chemin.string());
}

// Every file recorded as sent with its size and time.
void arbre(Banc& b) {
  const auto projets = vrix::banc::reglage("VRIX_BANC_PROJETS", 2'000);
  const auto par_projet = vrix::banc::reglage("VRIX_BANC_PAR_PROJET", 50);
  std::vector<vrix::miroir::Fait> faits;
  for (std::uint64_t p = 0; p < projets; ++p) {
    const std::string nom = fmt::format("Projet {:04}", p);
    const fs::path dossier = b.suivi() / (p % 2 == 0 ? "En cours" : "Sortis") / nom;
    fs::create_directories(dossier / "Samples");
    for (std::uint64_t i = 0; i < par_projet; ++i) {
      const fs::path f = i == 0 ? dossier / (nom + ".als")
                                : (i % 5 == 0 ? dossier / "Samples" : dossier) / fmt::format("piste {:03}.wav", i);
      std::ofstream(f) << nom << i;
      dater(f, DATE);
      faits.push_back({.chemin = f.string(), .taille = fs::file_size(f), .modifie = DATE, .fichier = "f"});
      ++b.fichiers;
    }
  }
  vrix::miroir::ajouter_faits(*b.app, faits);
  std::ofstream(b.repere()) << "";
  dater(b.repere(), DATE + 60);
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("montee");
  fs::create_directories(b.suivi());

  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());
  d.base().ajouter("organizations", nlohmann::json::array({{{"id", ORG}, {"name", "Banc"}, {"kind", "label"}}}));

  b.app = vrix::banc::appli_connectee(d, std::make_unique<vrix::plateforme::essai::NuageEssai>());

  arbre(b);
  const auto donnees = b.app->dossier_donnees();
  if (!donnees) throw std::runtime_error("dossier de données");
  std::ofstream(*donnees / vrix::activite::FICHIER_ACTIVITES) << nlohmann::json{{ORG, b.suivi().string()}}.dump();
  vrix::miroir::Etat e;
  e.org = ORG;
  e.racine = b.suivi().string();
  e.actif = true;
  vrix::miroir::ecrire_etat(*b.app, e);
}

void sans_changement(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat) {
    auto f = boost::asio::co_spawn(b.app->executeur(), vrix::miroir::passe_montee(*b.app, ORG),
                                   boost::asio::use_future);
    if (auto r = f.get()) etat.SkipWithError(r->c_str());
    etat.PauseTiming();
    const auto e = vrix::miroir::etat_de(*b.app, ORG);
    if (!e || e->fichiers_faits != b.fichiers || e->fichiers_total != b.fichiers)
      etat.SkipWithError("des fichiers restaient à monter");
    etat.ResumeTiming();
  }
}

void find_plus_recent(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat)
    vrix::banc::executer_programme(etat, {"find", b.suivi().string(), "-newer", b.repere().string()}, true);
}

BENCHMARK(sans_changement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(find_plus_recent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv,
                               {{"sans_changement/iterations:3/real_time", "find_plus_recent/iterations:3/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
