// 10,000 files written into 1,000 new folders of a watched tree: the time
// from the first creation until the watch's batch holds every file, against
// `inotifywait -r -m` watching the same tree in the same run (target: a time
// ratio of at most 1.5). Both must see every file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/commun/dossier_temporaire.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "dossiers/suivi_mac_veille.hpp"
#include "plateforme/changements.hpp"

extern char** environ;

namespace {

using namespace vrix;
namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;
using namespace std::chrono_literals;

// VRIX_BANC_DOSSIERS makes the tree smaller for a quick run.
const std::size_t DOSSIERS = banc::reglage("VRIX_BANC_DOSSIERS", 1'000);
constexpr std::size_t PAR_DOSSIER = 10;
// Each reader sets its own deadline from this, so a lost event ends in a reported shortfall and
// not in an endless wait.
constexpr auto LIMITE = 120s;

struct Mesure {
  double veille = 0;
  double inotifywait = 0;
  std::size_t vus_veille = 0;
  std::size_t vus_inotifywait = 0;
};
// Written by the veille benchmark and read by inotifywait_r, which measures nothing itself and
// would report zero if it ran alone.
Mesure derniere;

// The names must be formatted exactly as mesurer writes them, such as d0000/f0.wav, since the
// readers compare whole paths. Folders are left out, so events about them are not counted.
std::set<fs::path> attendus(const fs::path& racine) {
  std::set<fs::path> a;
  for (std::size_t d = 0; d < DOSSIERS; ++d) {
    for (std::size_t f = 0; f < PAR_DOSSIER; ++f) a.insert(racine / fmt::format("d{:04}", d) / fmt::format("f{}.wav", f));
  }
  return a;
}

// Owns the child process and the read end of its output. The constructor returns only when the
// child says that it is watching, so files created afterwards fall within the measure.
struct Inotifywait {
  pid_t pid = 0;
  int sortie = -1;

  explicit Inotifywait(const fs::path& racine) {
    int out[2];
    int err[2];
    // O_CLOEXEC closes the original pipe ends in the child; the copies made by dup2 on descriptors
    // 1 and 2 stay open across the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string chemin = racine.string();
    // %w%f prints the watched folder followed by the name, one full path per line. A file can
    // appear several times, once for its creation and once for its closing.
    const char* args[] = {"inotifywait", "-r",    "-m",          "-e",          "create",     "-e",
                          "close_write", "-e",    "moved_to",    "--format",    "%w%f",       chemin.c_str(),
                          nullptr};
    if (::posix_spawnp(&pid, "inotifywait", &actions, nullptr, const_cast<char**>(args), environ) != 0) {
      throw std::runtime_error("inotifywait introuvable (paquet inotify-tools)");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    sortie = out[0];
    // It says on its error output when its watches are in place.
    std::string texte;
    char tampon[256];
    // The message may be cut between two reads, so the whole text received so far is searched. The
    // parent's write ends are closed by now: if the child dies, read returns 0 and the loop ends
    // with an error.
    while (texte.find("Watches established") == std::string::npos) {
      const ssize_t n = ::read(err[0], tampon, sizeof tampon);
      if (n <= 0) throw std::runtime_error("inotifywait n'a pas démarré : " + texte);
      texte.append(tampon, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
  }
  // With -m the child does not stop by itself, so it is told to; waitpid then reaps it before its
  // output is closed.
  ~Inotifywait() {
    ::kill(pid, SIGTERM);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    ::close(sortie);
  }
  // A copy would signal, reap and close the same child and descriptor twice.
  Inotifywait(const Inotifywait&) = delete;
  Inotifywait& operator=(const Inotifywait&) = delete;
};

// Reads path lines until every expected path came; the number seen.
std::size_t lire_inotifywait(int fd, const std::set<fs::path>& a, Horloge::time_point depart, double& secondes) {
  // A set, because several events name the same file and it must count once.
  std::set<fs::path> vus;
  std::string reste;
  char tampon[64 * 1024];
  const auto fin = Horloge::now() + LIMITE;
  while (vus.size() < a.size() && Horloge::now() < fin) {
    pollfd p{fd, POLLIN, 0};
    // The wait is cut into slices of 200 ms so that the deadline is checked even when nothing
    // arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n <= 0) break;
    reste.append(tampon, static_cast<std::size_t>(n));
    std::size_t debut = 0;
    // Takes the complete lines and keeps the unfinished one for the next read: from "a\nb\nc", a
    // and b are taken, debut ends at 4 and c stays in reste.
    for (auto nl = reste.find('\n'); nl != std::string::npos; nl = reste.find('\n', debut)) {
      fs::path chemin(reste.substr(debut, nl - debut));
      if (a.contains(chemin)) vus.insert(std::move(chemin));
      debut = nl + 1;
    }
    reste.erase(0, debut);
  }
  secondes = std::chrono::duration<double>(Horloge::now() - depart).count();
  return vus.size();
}

// The watch thread's own steps: read the channel, put the paths in its batch.
std::size_t lire_veille(plateforme::Notificateur& n, const fs::path& racine, const std::set<fs::path>& a,
                        Horloge::time_point depart, double& secondes) {
  suivi_mac::Lot lot;
  std::size_t vus = 0;
  const auto fin = Horloge::now() + LIMITE;
  while (vus < a.size() && Horloge::now() < fin) {
    auto m = n.recevoir(suivi_mac::ATTENTE_MESSAGE);
    if (m.sorte == plateforme::Message::Sorte::Ferme) break;
    if (m.sorte != plateforme::Message::Sorte::Evenement) continue;
    // Found before ajouter runs, since afterwards the batch could already hold these paths and
    // they would not look new. The set also drops a path repeated within one message.
    std::set<fs::path> nouveaux;
    for (const auto& c : m.chemins) {
      if (a.contains(c) && !lot.chemins.contains(c)) nouveaux.insert(c);
    }
    suivi_mac::ajouter(lot, racine, m.chemins, Horloge::now());
    vus += nouveaux.size();
  }
  secondes = std::chrono::duration<double>(Horloge::now() - depart).count();
  return vus;
}

// Both watchers are in place before the clock starts, and both get the same events from the same
// writes. The folder is declared first, so it outlives the watchers.
Mesure mesurer() {
  banc::DossierTemporaire dossier{"veille"};
  const fs::path racine = dossier.chemin / "Musique";
  fs::create_directories(racine);
  const auto a = attendus(racine);
  Inotifywait iw(racine);
  auto cree = plateforme::changements_systeme()->creer(plateforme::horloge_reelle());
  if (!cree) throw std::runtime_error(cree.error());
  auto& notificateur = **cree;
  if (auto g = notificateur.guetter(racine); !g) throw std::runtime_error(g.error());

  // The two threads write different fields of m, and it is read only after both joins, so no lock
  // is needed.
  Mesure m;
  const auto depart = Horloge::now();
  std::thread veille([&] { m.vus_veille = lire_veille(notificateur, racine, a, depart, m.veille); });
  std::thread temoin([&] { m.vus_inotifywait = lire_inotifywait(iw.sortie, a, depart, m.inotifywait); });
  for (std::size_t d = 0; d < DOSSIERS; ++d) fs::create_directory(racine / fmt::format("d{:04}", d));
  for (std::size_t d = 0; d < DOSSIERS; ++d) {
    for (std::size_t f = 0; f < PAR_DOSSIER; ++f) {
      // The temporary stream is closed at the end of the statement, which is what raises
      // close_write for the file.
      std::ofstream(racine / fmt::format("d{:04}", d) / fmt::format("f{}.wav", f)) << "x";
    }
  }
  veille.join();
  temoin.join();
  return m;
}

void veille(benchmark::State& etat) {
  for (auto _ : etat) {
    derniere = mesurer();
    etat.SetIterationTime(derniere.veille);
    const auto total = DOSSIERS * PAR_DOSSIER;
    // A reader that gave up still reports a time, so the times count only when both saw every
    // path.
    if (derniere.vus_veille != total || derniere.vus_inotifywait != total) {
      etat.SkipWithError(fmt::format("chemins vus : {} par la veille, {} par inotifywait, sur {}", derniere.vus_veille,
                                     derniere.vus_inotifywait, total)
                             .c_str());
    }
  }
}

void inotifywait_r(benchmark::State& etat) {
  for (auto _ : etat) etat.SetIterationTime(derniere.inotifywait);
}

// The order of registration matters: this one must run before inotifywait_r. A single iteration
// keeps both figures from the same call of mesurer.
BENCHMARK(veille)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(inotifywait_r)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The names must be those Google Benchmark builds: Iterations(1) adds "/iterations:1" and
  // UseManualTime() adds "/manual_time".
  return vrix::banc::executer(argc, argv,
                              {{"veille/iterations:1/manual_time", "inotifywait_r/iterations:1/manual_time"}});
}
