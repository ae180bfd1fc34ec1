// A download from the store must keep up with curl fetching the same signed
// address into a file of the same folder and syncing it (target: at least
// 0.9 of its throughput), fresh and resumed from half the object. The ratio
// printed is curl's time over ours: our throughput over curl's.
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
#include <vector>

#include "base/fichiers.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "noyau/appli.hpp"
#include "service/telechargement.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

// Serves one 1 GiB object from a service double and times two ways of fetching it: the
// application's download coroutine, and a curl process followed by sync. The fixtures live in the
// single Banc that banc() returns; preparer() has to fill it before a benchmark runs, because the
// rest dereferences its pointers unchecked. Each iteration clears the download folder with the
// timer stopped, lays down the first half when a download is to be resumed, then times one
// transfer. main pairs the results by name, curl first.
constexpr std::uint64_t TAILLE = 1ull << 30;
constexpr std::uint64_t MOITIE = TAILLE / 2;

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::string adresse;
  // Kept apart because the whole object is moved into the double; a resumed download must start
  // from the served object's own prefix.
  std::string premiere_moitie;
  fs::path dossier() const { return racine / "descentes"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char modele[] = "/tmp/vrix-banc-descente-XXXXXX";
  if (::mkdtemp(modele) == nullptr) throw std::runtime_error("dossier temporaire");
  b.racine = modele;
  fs::create_directories(b.dossier());
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  if (auto r = b.double_service->demarrer(); !r) throw std::runtime_error(r.error());
  std::string objet = vrix::essai::octets_pseudo_aleatoires(TAILLE, 7);
  // Copied before the next line moves objet away and leaves its content unspecified.
  b.premiere_moitie = objet.substr(0, MOITIE);
  b.double_service->deposer_objet("banc/objet.bin", std::move(objet));
  b.adresse = b.double_service->adresse_signee("GET", "banc/objet.bin");
  vrix::Appli::Options a;
  a.reglages = b.double_service->reglages();
  b.app = std::make_unique<vrix::Appli>(std::move(a));
}

void vider() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(banc().dossier(), ec)) fs::remove(e.path(), ec);
}

// The first half of the object, already on the disk, as a partial file.
void poser_moitie(const fs::path& chemin) {
  {
    // The inner braces close the stream, pushing its buffer to the file before the synchronisation
    // below.
    std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
    f.write(banc().premiere_moitie.data(), static_cast<std::streamsize>(MOITIE));
  }
  // Done while the caller's timer is stopped, so that writing back these 512 MiB is not charged to
  // the download.
  if (!vrix::fichiers::synchroniser(chemin)) throw std::runtime_error("synchronisation");
}

void descendre(benchmark::State& etat, const fs::path& destination) {
  Banc& b = banc();
  auto f = boost::asio::co_spawn(b.app->executeur(),
                                 vrix::activite::telecharger_avec_reprise(*b.app, b.adresse, destination),
                                 boost::asio::use_future);
  // Blocks this thread until the coroutine ends, which also keeps the destination reference alive
  // for it.
  auto r = f.get();
  // The result is held against the full 1 GiB in both modes: a resumed run that reported just its
  // own 512 MiB would be flagged.
  if (!r || *r != TAILLE) etat.SkipWithError(r ? "taille inattendue" : r.error().c_str());
}

using vrix::banc::executer_programme;

void curl(benchmark::State& etat, const fs::path& destination, bool reprise) {
  Banc& b = banc();
  std::vector<std::string> a = {"curl", "-sS", "-f", "--cacert", b.double_service->ac().string()};
  for (const auto& v : b.double_service->connexions_curl()) {
    a.push_back("--connect-to");
    a.push_back(v);
  }
  if (reprise) {
    // Gives "536870912-", from the middle to the last byte. The folder was emptied, so curl's file
    // holds the second half alone.
    a.push_back("-r");
    a.push_back(std::to_string(MOITIE) + "-");
  }
  a.push_back("-o");
  a.push_back(destination.string());
  a.push_back(b.adresse);
  executer_programme(etat, a);
  // Runs inside the timed section, like curl itself: starting both processes counts in curl's
  // time.
  executer_programme(etat, {"sync", destination.string()});
}

// Fresh, or resumed from a partial file that holds the first half.
void descente(benchmark::State& etat, bool reprise) {
  const fs::path destination = banc().dossier() / "objet.bin";
  for (auto _ : etat) {
    etat.PauseTiming();
    vider();
    // After vider, which would otherwise be free to delete the partial file.
    if (reprise) poser_moitie(vrix::activite::chemin_partiel(destination));
    etat.ResumeTiming();
    descendre(etat, destination);
  }
  // Counts the bytes transferred, not the final size: three resumed iterations make 1.5 GiB, three
  // fresh ones 3 GiB.
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (reprise ? TAILLE - MOITIE : TAILLE)));
}

void par_curl(benchmark::State& etat, bool reprise) {
  for (auto _ : etat) {
    etat.PauseTiming();
    vider();
    etat.ResumeTiming();
    curl(etat, banc().dossier() / "curl.bin", reprise);
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (reprise ? TAILLE - MOITIE : TAILLE)));
}

// The fixed count and real time become part of the name,
// "descente/fraiche/iterations:3/real_time", which main repeats. Real time is needed because the
// work happens outside the benchmark's own thread.
BENCHMARK_CAPTURE(descente, fraiche, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(par_curl, fraiche, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(descente, reprise, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(par_curl, reprise, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(
      argc, argv,
      {{"par_curl/fraiche/iterations:3/real_time", "descente/fraiche/iterations:3/real_time"},
       {"par_curl/reprise/iterations:3/real_time", "descente/reprise/iterations:3/real_time"}});
  vider();
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  // _Exit runs no destructor and flushes no stdio buffer, hence the fflush just before.
  std::_Exit(r);
}
