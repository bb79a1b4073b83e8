// A benchmark's figure over several runs in one process: the median is what
// it reports, the runs and their range beside it tell the machine's noise
// from a change of ours.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace halvern::bench {

inline constexpr int kRounds = 3;

struct Spread {
  double median = 0, min = 0, max = 0;
  std::string runs;  // each run's figure, in order, space-separated
};

inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  for (double x : v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f ", x);
    s.runs += b;
  }
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// "median 1.234, runs 1.200 1.234 1.300 (-3%, +5%)": the range relative to
// the median.
inline std::string Describe(const Spread& s) {
  char b[96];
  const double lo = s.median > 0 ? (s.min / s.median - 1) * 100 : 0;
  const double hi = s.median > 0 ? (s.max / s.median - 1) * 100 : 0;
  std::snprintf(b, sizeof b, "median %.3f, runs %s(%+.0f%%, %+.0f%%)", s.median, s.runs.c_str(), lo, hi);
  return b;
}

}  // namespace halvern::bench
