// AppendEncode of 1 KiB log-like records against libzstd's one-shot
// ZSTD_compress at level 1, which makes a fresh context per call. Prints
// ratio=<reference time / ours>: above 1 when reusing pooled coders pays.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "util/zstdframe/zstdframe.h"

namespace {

std::vector<std::string> Records() {
  std::vector<std::string> recs;
  for (int r = 0; r < 64; ++r) {
    std::string s;
    for (int i = 0; s.size() < 1024; ++i) {
      s += R"({"logtail":{"client_time":"2026-12-16T13:00:)" + std::to_string((r + i) % 60) +
           R"(Z"},"text":"magicsock: endpoint 192.0.2.)" + std::to_string((r * 31 + i) % 250) + ":41641 latency " +
           std::to_string((r + 7 * i) % 97) + "ms\"}\n";
    }
    s.resize(1024);
    recs.push_back(std::move(s));
  }
  return recs;
}

void BM_AppendEncode(benchmark::State& state) {
  const auto recs = Records();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    halvern::zstdframe::AppendEncode(out, recs[i++ % recs.size()], {halvern::zstdframe::EncoderLevel{1}});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendEncode);

void BM_ZSTD_compress(benchmark::State& state) {
  const auto recs = Records();
  std::string out(ZSTD_compressBound(1024), '\0');
  size_t i = 0;
  for (auto _ : state) {
    const std::string& r = recs[i++ % recs.size()];
    const size_t n = ZSTD_compress(out.data(), out.size(), r.data(), r.size(), 1);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ZSTD_compress);

}  // namespace

int main(int argc, char** argv) {
  // RunAndPrintRatio prints first / second, so the reference goes first.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_ZSTD_compress", "BM_AppendEncode");
}
