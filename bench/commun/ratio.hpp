#pragma once

// Runs the registered benchmarks, then prints each measure against its
// baseline from the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vrix::banc {

class Collecteur : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        // A name measured in several rounds keeps its best time.
        auto [it, neuf] = temps.try_emplace(r.benchmark_name(), r.GetAdjustedRealTime());
        if (!neuf) it->second = std::min(it->second, r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> temps;
};

// `paires`: (measure, baseline) benchmark names.
inline int executer(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& paires) {
  benchmark::Initialize(&argc, argv);
  Collecteur collecteur;
  benchmark::RunSpecifiedBenchmarks(&collecteur);
  for (const auto& [mesure, base] : paires) {
    auto m = collecteur.temps.find(mesure);
    auto b = collecteur.temps.find(base);
    if (m != collecteur.temps.end() && b != collecteur.temps.end() && b->second > 0) {
      std::printf("ratio %s / %s : %.2f\n", mesure.c_str(), base.c_str(), m->second / b->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace vrix::banc
