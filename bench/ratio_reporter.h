// Runs the registered benchmarks and prints, as the last line,
// "ratio=<ours/reference>" from the per-iteration real times of two of them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace halvern::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// `ours` and `reference` are full benchmark names as printed.
inline int RunAndPrintRatio(int argc, char** argv, const std::string& ours, const std::string& reference) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  const double o = rep.Time(ours), r = rep.Time(reference);
  if (o <= 0 || r <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", o / r);
  return 0;
}

}  // namespace halvern::bench
