// An update package fetched and verified from the service double must keep up
// with the curl command fetching the same address into a file followed by
// `minisign -V` on it (target: at least 0.9). The ratio printed is their time
// over ours: our throughput over theirs.
#include <fcntl.h>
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

#include "app/majeur.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "noyau/appli.hpp"
#include "tests/double/double_service.hpp"
#include "tests/minisign_essai.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

constexpr std::uint64_t TAILLE = 256ull << 20;

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::optional<vrix::maj::Majeur> majeur;
  vrix::maj::MiseAJour maj;
  vrix::essai::CleMinisign cle;
  fs::path signature;
};

Banc& banc() {
  static Banc b;
  return b;
}

void preparer() {
  Banc& b = banc();
  char modele[] = "/tmp/vrix-banc-maj-XXXXXX";
  if (::mkdtemp(modele) == nullptr) throw std::runtime_error("dossier temporaire");
  b.racine = modele;
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  if (auto r = b.double_service->demarrer(); !r) throw std::runtime_error(r.error());
  b.cle = vrix::essai::creer_cle(b.racine / "cle");
  const fs::path paquet = b.racine / "paquet.tar.gz";
  {
    std::string octets = vrix::essai::octets_pseudo_aleatoires(TAILLE, 11);
    std::ofstream(paquet, std::ios::binary).write(octets.data(), static_cast<std::streamsize>(octets.size()));
    b.double_service->reponse_site("/paquets/banc.tar.gz", 200, "application/gzip", std::move(octets));
  }
  const std::string texte_signature = vrix::essai::signer(b.cle, paquet, false, "VRIX 9.0.0");
  b.signature = b.racine / "paquet.tar.gz.minisig";
  fs::remove(paquet);
  b.maj = {"9.0.0", b.double_service->site() + "/paquets/banc.tar.gz", texte_signature};
  vrix::Appli::Options a;
  a.reglages = b.double_service->reglages();
  a.reglages->cle_maj = b.cle.base64();
  b.app = std::make_unique<vrix::Appli>(std::move(a));
  auto m = vrix::maj::Majeur::construire(*b.app);
  if (!m) throw std::runtime_error(m.error());
  b.majeur.emplace(std::move(*m));
}

using vrix::banc::executer_programme;

void paquet(benchmark::State& etat) {
  Banc& b = banc();
  for (auto _ : etat) {
    auto f = boost::asio::co_spawn(b.app->executeur(), b.majeur->telecharger(b.maj), boost::asio::use_future);
    auto r = f.get();
    if (!r || r->size() != TAILLE) etat.SkipWithError(r ? "taille inattendue" : r.error().c_str());
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * TAILLE));
}

void par_curl_et_minisign(benchmark::State& etat) {
  Banc& b = banc();
  const fs::path fichier = b.racine / "paquet.tar.gz";
  for (auto _ : etat) {
    etat.PauseTiming();
    fs::remove(fichier);
    etat.ResumeTiming();
    std::vector<std::string> a = {"curl", "-sS", "-f", "--cacert", b.double_service->ac().string(), "-o",
                                  fichier.string(), b.maj.adresse};
    executer_programme(etat, a, true);
    executer_programme(etat, {"minisign", "-V", "-q", "-p", b.cle.publique.string(), "-m", fichier.string(), "-x",
                              b.signature.string()}, true);
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * TAILLE));
}

BENCHMARK(paquet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(par_curl_et_minisign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(argc, argv,
                               {{"par_curl_et_minisign/iterations:3/real_time", "paquet/iterations:3/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
