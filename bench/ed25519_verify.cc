// 10,000 signature checks with VerifyZIP215 against libsodium's
// crypto_sign_verify_detached over the same signatures. Peer filtering checks
// every peer's node-key signature on every network map. Prints
// ratio=<our checks per second / libsodium's>; the goal is at least 0.5.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "ratio_reporter.h"
#include "util/ed25519/ed25519.h"

namespace {

struct Signed {
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 32> msg;
  std::array<uint8_t, 64> sig;
};

const std::vector<Signed>& Corpus() {
  static const std::vector<Signed> corpus = [] {
    if (sodium_init() < 0) std::abort();
    std::vector<Signed> v(256);
    for (Signed& s : v) {
      uint8_t sk[64];
      crypto_sign_keypair(s.pub.data(), sk);
      randombytes_buf(s.msg.data(), s.msg.size());
      crypto_sign_detached(s.sig.data(), nullptr, s.msg.data(), s.msg.size(), sk);
    }
    return v;
  }();
  return corpus;
}

void BM_VerifyZIP215(benchmark::State& state) {
  const auto& c = Corpus();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = c[i++ % c.size()];
    if (!halvern::ed25519::VerifyZIP215(s.pub, s.msg, s.sig)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_VerifyZIP215)->Iterations(10000);

void BM_LibsodiumVerify(benchmark::State& state) {
  const auto& c = Corpus();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = c[i++ % c.size()];
    if (crypto_sign_verify_detached(s.sig.data(), s.msg.data(), s.msg.size(), s.pub.data()) != 0) {
      state.SkipWithError("signature refused");
    }
  }
}
BENCHMARK(BM_LibsodiumVerify)->Iterations(10000);

}  // namespace

// Time per libsodium check over time per check of ours: our rate over theirs.
int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_LibsodiumVerify/iterations:10000",
                                          "BM_VerifyZIP215/iterations:10000");
}
