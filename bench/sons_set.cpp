// The outside sounds of one large Live set: 400 MB of XML, gzip-compressed
// to about 40 MB, naming 20,000 sounds among automation events. Read by
// `studio::chemins_des_sons` against `gzip -dc set.als | xmllint --noout -`
// on the same file (target: a ratio of at most 1).
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "activites/studio_sons.hpp"
#include "bench/commun/appli_locale.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "noyau/appli.hpp"

namespace {

using namespace vrix;
namespace fs = std::filesystem;

// 20 KB of XML per sound; VRIX_BANC_OCTETS makes the set smaller for a quick run.
constexpr std::size_t OCTETS_PAR_SON = 20'000;
const std::uint64_t SONS = std::max<std::uint64_t>(1, banc::reglage("VRIX_BANC_OCTETS", 400'000'000) / OCTETS_PAR_SON);

struct Banc {
  fs::path racine = banc::bac_a_sable("sons_set");
  fs::path projet = racine / "Projet";
  fs::path set = projet / "Projet.als";
  std::unique_ptr<Appli> app;

  Banc() {
    app = banc::appli_locale();
    fs::create_directories(projet);
    ecrire_set();
    std::fprintf(stderr, "set : %.1f Mo compressés\n", static_cast<double>(fs::file_size(set)) / 1e6);
  }

  // Automation with a few random digits per event: it compresses about as
  // much as a real set does.
  void ecrire_set() {
    gzFile z = gzopen(set.c_str(), "wb6");
    if (z == nullptr) throw std::runtime_error("set");
    std::uint64_t alea = 88172645463325252ull;
    const auto tirer = [&alea](std::uint64_t n) {
      alea ^= alea << 13;
      alea ^= alea >> 7;
      alea ^= alea << 17;
      return alea % n;
    };
    std::string bloc;
    const std::string debut = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\"><LiveSet>\n";
    gzwrite(z, debut.data(), static_cast<unsigned>(debut.size()));
    for (std::uint64_t s = 0; s < SONS; ++s) {
      bloc.clear();
      // One in ten lies inside the project and is left out.
      const std::string dossier = s % 10 == 0 ? projet.string() + "/Samples" : fmt::format("/Users/ana/Samples/Pack {}", s % 50);
      bloc += fmt::format(
          "<FileRef><RelativePathType Value=\"0\" /><Path Value=\"{}/son {}.wav\" /><Type Value=\"1\" /></FileRef>\n",
          dossier, s);
      std::uint64_t t = 0;
      for (std::uint64_t k = 0; bloc.size() < OCTETS_PAR_SON; ++k) {
        t += 25 * (1 + tirer(4));
        bloc += fmt::format("\t\t\t\t\t\t<FloatEvent Id=\"{}\" Time=\"{}.{:02}\" Value=\"0.{:02}\" />\n", k, t / 100,
                            t % 100, tirer(100));
      }
      gzwrite(z, bloc.data(), static_cast<unsigned>(bloc.size()));
    }
    const std::string fin = "</LiveSet></Ableton>\n";
    gzwrite(z, fin.data(), static_cast<unsigned>(fin.size()));
    if (gzclose(z) != Z_OK) throw std::runtime_error("set");
  }
};

Banc& banc_commun() {
  static Banc b;
  return b;
}

void BM_chemins_des_sons(benchmark::State& etat) {
  auto& b = banc_commun();
  for (auto _ : etat) {
    const auto sons = studio::chemins_des_sons(*b.app, b.projet);
    if (sons.size() != SONS - (SONS + 9) / 10) etat.SkipWithError("sons manquants");
    benchmark::DoNotOptimize(sons.data());
  }
}
BENCHMARK(BM_chemins_des_sons)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_gzip_xmllint(benchmark::State& etat) {
  auto& b = banc_commun();
  for (auto _ : etat) {
    banc::executer_programme(etat, {"sh", "-c", fmt::format("gzip -dc '{}' | xmllint --noout -", b.set.string())});
  }
}
BENCHMARK(BM_gzip_xmllint)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int code = vrix::banc::executer(argc, argv, {{"BM_chemins_des_sons/iterations:3/real_time",
                                                      "BM_gzip_xmllint/iterations:3/real_time"}});
  std::error_code ec;
  fs::remove_all(banc_commun().racine, ec);
  return code;
}
