// File: platform/prefixtable/bits.h
//
// Addresses as 128-bit keys for the tables and ranges of this package: the
// address bits most significant first, an IPv4 address in the top 32 bits
// (tries) or as a plain number (ranges). Zones are not part of a key.
#pragma once

#include <bit>
#include <cstdint>

#include "net/netip/netip.h"
#include "platform/prefixtable/u128.h"

namespace halvern::prefixtable {

// Trie key: the address left-aligned in 128 bits.
struct Key128 {
  uint64_t hi = 0, lo = 0;
  friend bool operator==(const Key128&, const Key128&) = default;
};

inline Key128 KeyOf(const netip::Addr& a) {
  if (a.Is4()) return {(a.lo() & 0xffffffff) << 32, 0};
  return {a.hi(), a.lo()};
}

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

inline Key128 KeyOf4(const uint8_t a[4]) {
  const uint64_t v = uint64_t(a[0]) << 24 | uint64_t(a[1]) << 16 | uint64_t(a[2]) << 8 | a[3];
  return {v << 32, 0};
}

inline Key128 KeyOf16(const uint8_t a[16]) { return {LoadBe64(a), LoadBe64(a + 8)}; }

inline Key128 MaskedKey(Key128 k, int bits) {
  if (bits <= 0) return {};
  if (bits < 64) return {k.hi & (~uint64_t{0} << (64 - bits)), 0};
  if (bits == 64) return {k.hi, 0};
  if (bits < 128) return {k.hi, k.lo & (~uint64_t{0} << (128 - bits))};
  return k;
}

// Bit `i` (0: most significant); `i` < 128.
inline int BitAt(Key128 k, int i) { return int(i < 64 ? k.hi >> (63 - i) & 1 : k.lo >> (127 - i) & 1); }

inline int CommonPrefixLength(Key128 a, Key128 b) {
  if (uint64_t x = a.hi ^ b.hi) return std::countl_zero(x);
  if (uint64_t x = a.lo ^ b.lo) return 64 + std::countl_zero(x);
  return 128;
}

// The address of a left-aligned key of the given family.
inline netip::Addr AddrOfKey(Key128 k, bool is4) {
  return AddrOfValue(is4 ? U128(k.hi >> 32) : U128(k.hi) << 64 | k.lo, is4);
}

}  // namespace halvern::prefixtable
