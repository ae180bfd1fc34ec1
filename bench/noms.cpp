// The comparison key runs on every name of every folder walk and site list:
// measured over 100,000 file names against a plain lower-casing of them.
#include <cstdint>
#include <string>
#include <vector>

#include "base/texte.hpp"
#include "bench/commun/ratio.hpp"
#include "service/commun.hpp"

namespace {

// Deterministic names shaped like a music library: words, accents (some
// decomposed), numbers, brackets, dates and extensions.
std::vector<std::string> noms_d_essai() {
  static const char* const MOTS[] = {"Kick", "Snare", "Voix", "Lead", "Basse", "Idées", "Démo", "Mélodie",
                                     "Cœur", "Été", "Refrain", "Couplet", "Intro", "Outro", "Synth", "Pad",
                                     "Guitare", "Piano", "Batterie", "Chœurs", "Ambiance", "Drop", "Break",
                                     "Ide\u0301e", "Ça", "naïve", "Tape", "Master", "Stem", "Bounce"};
  static const char* const EXT[] = {".wav", ".aif", ".als", ".mp3", ".flac", ".WAV", ".asd", ".mid", ".logicx", ""};
  static const char* const DECOR[] = {"", " (2)", " [2024-03-01 101010]", "_final", " - copie", " 9h30", "_v3", " & co"};
  std::vector<std::string> noms;
  noms.reserve(100'000);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto suivant = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 100'000; ++i) {
    std::string nom;
    const int mots = 1 + static_cast<int>(suivant() % 3);
    for (int m = 0; m < mots; ++m) {
      if (m) nom += (suivant() % 2) ? " " : "_";
      nom += MOTS[suivant() % std::size(MOTS)];
    }
    if (suivant() % 3 == 0) nom += " " + std::to_string(suivant() % 200);
    nom += DECOR[suivant() % std::size(DECOR)];
    nom += EXT[suivant() % std::size(EXT)];
    noms.push_back(std::move(nom));
  }
  return noms;
}

const std::vector<std::string>& noms() {
  static const auto n = noms_d_essai();
  return n;
}

void nom_comparable(benchmark::State& etat) {
  for (auto _ : etat) {
    for (const auto& n : noms()) {
      auto k = vrix::commun::nom_comparable(n);
      benchmark::DoNotOptimize(k.data());
    }
  }
  etat.SetItemsProcessed(static_cast<int64_t>(etat.iterations()) * static_cast<int64_t>(noms().size()));
}

void minuscules(benchmark::State& etat) {
  for (auto _ : etat) {
    for (const auto& n : noms()) {
      auto k = vrix::texte::minuscules(n);
      benchmark::DoNotOptimize(k.data());
    }
  }
  etat.SetItemsProcessed(static_cast<int64_t>(etat.iterations()) * static_cast<int64_t>(noms().size()));
}

void minuscules_ascii(benchmark::State& etat) {
  for (auto _ : etat) {
    for (const auto& n : noms()) {
      auto k = vrix::texte::minuscules_ascii(n);
      benchmark::DoNotOptimize(k.data());
    }
  }
  etat.SetItemsProcessed(static_cast<int64_t>(etat.iterations()) * static_cast<int64_t>(noms().size()));
}

BENCHMARK(nom_comparable)->Unit(benchmark::kMillisecond);
BENCHMARK(minuscules)->Unit(benchmark::kMillisecond);
BENCHMARK(minuscules_ascii)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(argc, argv, {{"nom_comparable", "minuscules"}, {"nom_comparable", "minuscules_ascii"}});
}
