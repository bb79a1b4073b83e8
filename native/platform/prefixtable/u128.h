// File: platform/prefixtable/u128.h
//
// Addresses as unsigned 128-bit numbers for range arithmetic: an IPv4 address
// is its 32-bit value, an IPv6 address its 128 bits. Zones are dropped.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "net/netip/netip.h"

namespace halvern::prefixtable {

using U128 = unsigned __int128;

inline U128 ValueOf(const netip::Addr& a) {
  if (a.Is4()) return a.lo() & 0xffffffff;
  return U128(a.hi()) << 64 | a.lo();
}

inline netip::Addr AddrOfValue(U128 v, bool is4) {
  if (is4) return netip::Addr::From4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; i++) b[i] = uint8_t(v >> (120 - 8 * i));
  return netip::Addr::From16(b);
}

// The lowest n bits set; n in [0, 128].
inline U128 LowOnes(int n) { return n >= 128 ? ~U128(0) : (U128(1) << n) - 1; }

// Trailing zero bits of v, at most `cap` (the count for v == 0).
inline int CountTrailingZeros(U128 v, int cap) {
  if (v == 0) return cap;
  const uint64_t lo = uint64_t(v);
  return lo ? std::countr_zero(lo) : 64 + std::countr_zero(uint64_t(v >> 64));
}

// floor(log2(span + 1)): the largest n with 2^n - 1 <= span.
inline int FloorLog2PlusOne(U128 span) {
  if (span == ~U128(0)) return 128;
  const U128 count = span + 1;
  const uint64_t hi = uint64_t(count >> 64);
  return hi ? 127 - std::countl_zero(hi) : 63 - std::countl_zero(uint64_t(count));
}

}  // namespace halvern::prefixtable
