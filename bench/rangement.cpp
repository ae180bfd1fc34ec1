// The arrangement's plan over a followed folder of 100,000 files (1,000 linked
// project folders of 100 files under "En cours" and "Sortis", one in ten out
// of place), the site tree read from the service double, against
// `find <racine> -printf '%s %T@\n'` over the same folder, cache warm
// (target: at least 0.5 of find's speed). The ratio printed is ours over find's.
// VRIX_BANC_FICHIERS (all the files, 100 a folder) makes a smaller folder for a quick run.
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "dossiers/rangement_moteur.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "service/registre.hpp"
#include "tests/double/double_service.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

const std::string ORG = "0b0b0000-0000-4000-8000-00000000000a";

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::uint64_t deplaces = 0;
  fs::path suivi() const { return racine / "maison" / "VRIX"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("rangement");
  const int fichiers = 100;
  const auto projets = std::max(1, static_cast<int>(vrix::banc::reglage("VRIX_BANC_FICHIERS", 100'000)) / fichiers);

  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());

  nlohmann::json lignes = nlohmann::json::array();
  vrix::registre::Registre registre;
  for (int i = 0; i < projets; ++i) {
    const std::string id = fmt::format("7a000000-0000-4000-8000-{:012}", i);
    const bool sorti = i % 2 == 0;
    lignes.push_back({{"id", id},
                      {"org_id", ORG},
                      {"title", fmt::format("Projet {}", i)},
                      {"folder_id", nullptr},
                      {"parent_id", nullptr},
                      {"release_date", sorti ? nlohmann::json("2020-01-01") : nlohmann::json(nullptr)},
                      {"deleted_at", nullptr}});
    // One in ten sits on the other side.
    const bool a_sa_place = i % 10 != 0;
    const fs::path dossier = b.suivi() / ((sorti == a_sa_place) ? "Sortis" : "En cours") / fmt::format("Projet {}", i);
    fs::create_directories(dossier);
    for (int f = 0; f < fichiers; ++f) std::ofstream(dossier / fmt::format("piste {:03}.wav", f)) << "x";
    registre.projets[dossier.string()] = id;
    if (!a_sa_place) ++b.deplaces;
  }
  d.base().remplacer("projects", lignes);

  b.app = vrix::banc::appli_connectee(d, std::make_unique<vrix::plateforme::essai::NuageEssai>());
  const auto donnees = b.app->dossier_donnees();
  if (!donnees) throw std::runtime_error("données");
  fs::create_directories(*donnees);
  std::ofstream(*donnees / vrix::registre::NOM_FICHIER) << vrix::registre::serialiser(registre);
  vrix::miroir::Etat e;
  e.org = ORG;
  e.racine = b.suivi().string();
  e.actif = true;
  vrix::miroir::ecrire_etat(*b.app, e);
}

void plan(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat) {
    auto f = boost::asio::co_spawn(b.app->executeur(), vrix::rangement::ranger(*b.app, ORG, b.suivi(), true),
                                   boost::asio::use_future);
    const auto r = f.get();
    if (!r) {
      etat.SkipWithError(r.error().c_str());
    } else if (r->deplaces != b.deplaces) {
      etat.SkipWithError(fmt::format("{} déplacement(s) prévus", r->deplaces).c_str());
    }
  }
}

void par_find(benchmark::State& etat) {
  for (auto _ : etat) {
    vrix::banc::executer_programme(etat, {"find", banc().suivi().string(), "-printf", "%s %T@\n"}, true);
  }
}

// Warm: each is run once before it is measured.
BENCHMARK(plan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(par_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv,
                               {{"plan/iterations:1/repeats:3/real_time", "par_find/iterations:1/repeats:3/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
