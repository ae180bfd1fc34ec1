// Redaction runs on every journal line: it must stay far above the rate at
// which the application writes (target: 200 MB/s on a text full of secrets).
#include <cstring>
#include <string>

#include "bench/commun/ratio.hpp"
#include "service/journal.hpp"

namespace {

std::string texte_d_essai() {
  const std::string morceau =
      "PUT https://stockage.exemple/b/projets/a.wav?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA"
      "&X-Amz-Signature=0f1e2d3c4b5a 200 ; Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl "
      "cookie base64-eyJhY2Nlc3NfdG9rZW4iOiJhYmMifQ envoi terminé de « Morceau final.als » \n";
  std::string t;
  while (t.size() < (1u << 20)) t += morceau;
  t.resize(1u << 20);
  return t;
}

const std::string& texte() {
  static const std::string t = texte_d_essai();
  return t;
}

void copie(benchmark::State& etat) {
  for (auto _ : etat) {
    std::string c(texte().size(), '\0');
    std::memcpy(c.data(), texte().data(), texte().size());
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations()) * static_cast<int64_t>(texte().size()));
}

void masquer(benchmark::State& etat) {
  for (auto _ : etat) {
    auto m = vrix::journal::masquer_secrets(texte());
    benchmark::DoNotOptimize(m.data());
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations()) * static_cast<int64_t>(texte().size()));
}

BENCHMARK(copie);
BENCHMARK(masquer);

}  // namespace

int main(int argc, char** argv) { return vrix::banc::executer(argc, argv, {{"masquer", "copie"}}); }
