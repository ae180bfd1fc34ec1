// The catch-up looks over every linked project at each run: 100,000 files
// in 1,000 linked project folders, all already on the site (done ledger and
// registry), so it finds nothing; against find listing the files changed
// since a stamp. The ratio printed is our time over find's (target: at most
// 1.5), page cache warm. Signed out: the settings read and the report end at
// once, as they do on a machine that is not signed in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/rattrapage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "service/registre.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int PROJETS = 1000;
constexpr int FICHIERS_PAR_PROJET = 100;
const std::string ORG = "0f0f0f0f-0000-4000-8000-00000000000b";

struct Banc {
  fs::path racine;
  std::unique_ptr<vrix::Appli> app;
  fs::path suivi() const { return racine / "Musique"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("rattrapage");
  vrix::Appli::Options o;
  o.reglages = vrix::Reglages::de_construction();
  o.bureau = std::make_unique<vrix::plateforme::essai::BureauEssai>();
  b.app = std::make_unique<vrix::Appli>(std::move(o));
  auto& app = *b.app;

  std::vector<vrix::miroir::Fait> faits;
  for (int p = 0; p < PROJETS; ++p) {
    const fs::path projet = b.suivi() / "En cours" / fmt::format("Projet {}", p);
    fs::create_directories(projet / "Samples");
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", p);
    vrix::registre::relier(app, projet, id);
    for (int f = 0; f < FICHIERS_PAR_PROJET; ++f) {
      fs::path chemin;
      if (f == 0) {
        chemin = projet / fmt::format("Projet {}.als", p);
      } else if (f % 4 == 0) {
        chemin = projet / "Samples" / fmt::format("son {}.wav", f);
      } else {
        chemin = projet / fmt::format("piste {}.wav", f);
      }
      std::ofstream(chemin, std::ios::binary) << "RIFF" << f;
      struct stat s {};
      ::stat(chemin.c_str(), &s);
      const auto taille = static_cast<std::uint64_t>(s.st_size);
      const auto modifie = static_cast<std::uint64_t>(s.st_mtim.tv_sec);
      const std::string fichier = fmt::format("10000000-0000-4000-8000-{:012}", p * FICHIERS_PAR_PROJET + f);
      // Half known by the ledger, half by the registry alone.
      if (f % 2 == 0) faits.push_back({vrix::registre::cle_du_chemin(chemin), taille, modifie, fichier});
      else
        vrix::registre::noter_fiche(app, chemin,
                                    vrix::registre::Fiche{.fichier = fichier, .projet = id, .version = 1,
                                                          .empreinte = "", .taille = taille, .modifie = modifie,
                                                          .origine = "poste"});
    }
  }
  vrix::miroir::ajouter_faits(app, faits);
  vrix::registre::appliquer(app);
  vrix::registre::vider(app);
  const auto donnees = app.dossier_donnees();
  if (!donnees) throw std::runtime_error("dossier de données");
  fs::create_directories(*donnees);
  std::ofstream(*donnees / "activites.json") << nlohmann::json({{ORG, b.suivi().string()}}).dump();
  vrix::miroir::ecrire_etat(app, vrix::miroir::Etat{.org = ORG, .racine = b.suivi().string(), .actif = false});
  std::ofstream(b.racine / "repere") << "";
}

std::uint64_t rattraper() {
  Banc& b = banc();
  return vrix::asio::co_spawn(b.app->executeur(), vrix::miroir::rattrapage(*b.app, std::nullopt), vrix::asio::use_future)
      .get();
}

void rattrapage(benchmark::State& etat) {
  std::uint64_t n = 0;
  for (auto _ : etat) n += rattraper();
  if (n != 0) etat.SkipWithError("des fichiers à monter");
}

void par_find(benchmark::State& etat) {
  const std::string suivi = banc().suivi().string();
  const std::string repere = (banc().racine / "repere").string();
  for (auto _ : etat) vrix::banc::executer_programme(etat, {"find", suivi, "-newer", repere}, true);
}

BENCHMARK(rattrapage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(par_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  // One run of each before measuring: the page cache is warm for both.
  (void)rattraper();
  if (std::system(("find '" + banc().suivi().string() + "' > /dev/null").c_str()) != 0) return 1;
  int r = vrix::banc::executer(argc, argv, {{"rattrapage/iterations:5/real_time", "par_find/iterations:5/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
