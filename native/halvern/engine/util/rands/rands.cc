/*
 * Draws reproducible integers from a generator seeded afresh in each call, and hex text from
 * OpenSSL's random source.
 */
#include "util/rands/rands.h"

#include <openssl/rand.h>

#include "base/check.h"
#include "base/hex.h"

namespace halvern::rands {
namespace {

using u128 = unsigned __int128;

// The published PCG 128-bit LCG constants and the DXSM multiplier.
constexpr u128 kMul = (u128{0x2360ed051fc65da4ULL} << 64) | 0x4385df649fccf645ULL;
// An odd increment, with a multiplier that is 1 modulo 4, takes the state through all 2^128 values
// before it repeats.
constexpr u128 kInc = (u128{0x5851f42d4c957f2dULL} << 64) | 0x14057b7ef767814fULL;
constexpr uint64_t kDxsmMul = 0xda942042e4dd58b5ULL;

class PCG {
 public:
  explicit PCG(uint64_t seed) : state_((u128{seed} << 64) | seed) {}
  uint64_t Next() {
    state_ = state_ * kMul + kInc;
    uint64_t hi = static_cast<uint64_t>(state_ >> 64);
    const uint64_t lo = static_cast<uint64_t>(state_);
    hi ^= hi >> 32;
    hi *= kDxsmMul;
    hi ^= hi >> 48;
    hi *= (lo | 1);
    return hi;
  }

 private:
  u128 state_;
};

}  // namespace

int64_t IntN(uint64_t seed, int64_t n) {
  HV_CHECK(n > 0, "invalid argument to IntN");
  PCG pcg(seed);
  const auto un = static_cast<uint64_t>(n);
  if ((un & (un - 1)) == 0) return static_cast<int64_t>(pcg.Next() & (un - 1));
  u128 m = u128{pcg.Next()} * un;
  if (static_cast<uint64_t>(m) < un) {
    // This is 2^64 mod n, by unsigned wrap-around. For n = 7 it is 2, so low halves 0 and 1 are
    // drawn again, which keeps the results equally likely.
    const uint64_t t = (0 - un) % un;
    while (static_cast<uint64_t>(m) < t) m = u128{pcg.Next()} * un;
  }
  return static_cast<int64_t>(m >> 64);
}

std::string HexString(size_t n) {
  std::string out;
  out.reserve(n + 1);
  uint8_t buf[32];
  while (out.size() < n) {
    // Rounds up for an odd count: 5 digits take 3 bytes, which give 6, and the resize below drops
    // the last.
    const size_t need = std::min(sizeof(buf), (n - out.size() + 1) / 2);
    HV_CHECK(RAND_bytes(buf, static_cast<int>(need)) == 1, "crypto/rand: RAND_bytes failed");
    AppendHex(out, std::span<const uint8_t>(buf, need));
  }
  out.resize(n);
  return out;
}

}  // namespace halvern::rands
