// From process start to the page's first animation frame, for the application
// and for a bare GTK window with one web view, measured the same way: the page
// asks for an address in its first requestAnimationFrame, and the child writes
// the monotonic time of that request. Needs a display: without one it runs
// itself under xvfb-run, and says so and stops when there is none.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/configuration/contexte.hpp"
#include "app/demarrer.hpp"
#include "bench/commun/fenetre_nue.hpp"
#include "bench/commun/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vrix;

constexpr std::string_view PAGE =
    "<!doctype html><meta charset=utf-8><title>banc</title><p>banc</p>"
    "<script>requestAnimationFrame(() => fetch('{}').catch(() => {{}}));</script>";

std::string page(const std::string& adresse) {
  std::string p(PAGE);
  p.replace(p.find("{}"), 2, adresse);
  auto double_accolade = p.find("{{}}");
  if (double_accolade != std::string::npos) p.replace(double_accolade, 4, "{}");
  return p;
}

std::int64_t maintenant_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void noter_et_sortir(const char* fichier) {
  std::ofstream(fichier) << maintenant_ns();
  std::_Exit(0);
}

std::string programme_courant;

int enfant_vrix(const char* fichier) {
  static const std::string ouverture = page("vrix-bureau://localhost/image");
  static const std::array<configuration::integre::Fichier, 1> pages = {{{"/ouverture.html", ouverture}}};
  main::Lancement l;
  l.contexte = []() -> Resultat<configuration::ContexteDemarrage> {
    return main::contexte_genere(configuration::MagasinPages{std::span(pages)});
  };
  l.pont = [fichier](Appli&, plateforme::RequeteSchema) -> asio::awaitable<plateforme::ReponseSchema> {
    noter_et_sortir(fichier);
    co_return plateforme::ReponseSchema{};
  };
  l.avant_boucle = [](Appli& app) { app.bureau().declarer_schema_sur("vrix-bureau"); };
  return main::demarrer(std::move(l));
}

int enfant_nu(const char* fichier) {
  banc::fenetre_nue(page("signal://localhost/image"), [fichier] { noter_et_sortir(fichier); });
  return 1;
}

// One start of a child: nanoseconds from before its launch to its first frame.
double mesurer(const std::string& mode) {
  const fs::path dossier = fs::temp_directory_path() / ("vrix-banc-" + std::to_string(::getpid()));
  fs::remove_all(dossier);
  fs::create_directories(dossier / "run");
  fs::permissions(dossier / "run", fs::perms::owner_all);
  const fs::path fichier = dossier / "image.txt";
  const std::int64_t debut = maintenant_ns();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", dossier.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dossier / "run").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "VRIX_TEST_SITE", "VRIX_TEST_AC"}) {
      ::unsetenv(v);
    }
    ::execl(programme_courant.c_str(), programme_courant.c_str(), "--enfant", mode.c_str(), fichier.c_str(),
            nullptr);
    std::_Exit(127);
  }
  int statut = 0;
  ::waitpid(pid, &statut, 0);
  std::ifstream f(fichier);
  std::int64_t fin = 0;
  f >> fin;
  fs::remove_all(dossier);
  return fin > debut ? static_cast<double>(fin - debut) / 1e9 : 0.0;
}

void demarrage(benchmark::State& etat, const std::string& mode) {
  for (auto _ : etat) {
    const double s = mesurer(mode);
    if (s <= 0) {
      etat.SkipWithError("pas de première image");
      break;
    }
    etat.SetIterationTime(s);
  }
}

void vrix_desktop(benchmark::State& etat) { demarrage(etat, "vrix"); }
void fenetre_nue(benchmark::State& etat) { demarrage(etat, "nu"); }

BENCHMARK(vrix_desktop)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(fenetre_nue)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--enfant") {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return std::string(argv[2]) == "vrix" ? enfant_vrix(argv[3]) : enfant_nu(argv[3]);
  }
  const char* affichage = std::getenv("DISPLAY");
  if (affichage == nullptr || affichage[0] == '\0') {
    if (std::getenv("VRIX_SOUS_XVFB") != nullptr || std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
      std::printf("banc de démarrage sauté : aucun affichage et pas de xvfb-run\n");
      return 0;
    }
    ::setenv("VRIX_SOUS_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 1;
  }
  programme_courant = fs::read_symlink("/proc/self/exe").string();
  return banc::executer(argc, argv,
                        {{"vrix_desktop/iterations:2/manual_time", "fenetre_nue/iterations:2/manual_time"}});
}
