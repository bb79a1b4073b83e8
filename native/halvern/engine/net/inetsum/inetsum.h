// File: net/inetsum/inetsum.h
//
// The Internet checksum (RFC 1071): a ones' complement sum of 16-bit
// big-endian words, the one implementation every packet path uses.
//
// Two ways in:
//  - `Checksum` accumulates pieces (headers, pseudo-headers, payload) of any
//    length and alignment in network order; `Finish` gives the value to store
//    in a header. A received packet whose sum over all of its covered bytes,
//    checksum field included, folds to 0xffff is intact.
//  - `Accumulate`/`Fold` work in memory order for hot paths that chain even
//    pieces and store the result with memcpy (no byte swaps at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvern::inetsum {

// Adds the bytes of b to `acc` as native-order words, as if b started at an
// even offset. Exact for any total below 2^32 bytes.
uint64_t Accumulate(std::span<const uint8_t> b, uint64_t acc = 0);
inline uint64_t Accumulate(const uint8_t* p, size_t n, uint64_t acc = 0) { return Accumulate({p, n}, acc); }
// Copies n bytes from src to dst and adds them to `acc` as Accumulate does:
// one pass over the bytes where a copy and a sum would take two.
uint64_t CopyAndAccumulate(uint8_t* dst, const uint8_t* src, size_t n, uint64_t acc = 0);
// Folds an accumulated sum to 16 bits, still in memory order.
uint16_t Fold(uint64_t acc);

// The folded (not complemented) sum of b in network order, as if b started at
// an even offset.
uint16_t Sum(std::span<const uint8_t> b);

class Checksum {
 public:
  Checksum& Add(std::span<const uint8_t> b);
  Checksum& Add(const void* p, size_t n) { return Add({static_cast<const uint8_t*>(p), n}); }
  Checksum& AddU16(uint16_t v);
  Checksum& AddU32(uint32_t v) { return AddU16(static_cast<uint16_t>(v >> 16)).AddU16(static_cast<uint16_t>(v)); }
  // Adds a sum computed by `Sum` over an even-aligned piece.
  Checksum& AddSum(uint16_t s) { return AddU16(s); }

  // The folded sum.
  uint16_t Sum() const;
  // The value for the checksum field: ~Sum().
  uint16_t Finish() const { return static_cast<uint16_t>(~Sum()); }

 private:
  uint64_t acc_ = 0;
  bool odd_ = false;  // an odd number of bytes added so far
};

// Adjusts a stored checksum for a 16-bit field that changed from `old_v` to
// `new_v` (RFC 1624 equation 3).
uint16_t Update16(uint16_t check, uint16_t old_v, uint16_t new_v);

}  // namespace halvern::inetsum
