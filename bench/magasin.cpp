// The local windows paint from the store without disk or network: a lookup
// costs one hash and one comparison, and allocates nothing. Baseline: the one
// comparison alone.
#include <string>
#include <string_view>

#include "app/configuration/magasin.hpp"
#include "bench/commun/ratio.hpp"

namespace {

using vrix::configuration::MagasinPages;

const std::string cle = "/polices/BricolageGrotesque-Variable.woff2";

void comparaison(benchmark::State& etat) {
  const std::string autre = cle;
  for (auto _ : etat) {
    benchmark::DoNotOptimize(std::string_view(cle) == std::string_view(autre));
  }
}

void chercher(benchmark::State& etat) {
  const auto& magasin = MagasinPages::embarque();
  for (auto _ : etat) {
    auto c = magasin.chercher(cle);
    benchmark::DoNotOptimize(c);
  }
}

void servir(benchmark::State& etat) {
  const auto& magasin = MagasinPages::embarque();
  for (auto _ : etat) {
    auto c = magasin.servir("vrix-local://localhost/jetons.css?v=1");
    benchmark::DoNotOptimize(c);
  }
}

BENCHMARK(comparaison);
BENCHMARK(chercher);
BENCHMARK(servir);

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(argc, argv, {{"chercher", "comparaison"}, {"servir", "comparaison"}});
}
