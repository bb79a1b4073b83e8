// File: platform/tcpip/checksum.h
//
// The Internet checksum (RFC 1071): a ones' complement sum of 16-bit
// big-endian words. `Checksum` accumulates pieces (headers, pseudo-headers,
// payload) of any length and alignment; `Finish` gives the value to store in a
// header (the complement of the folded sum). A received packet whose sum over
// all of its covered bytes, checksum field included, folds to 0xffff is intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvern::tcpip {

// The folded (not complemented) ones' complement sum of b, as if b started at
// an even offset.
uint16_t SumBytes(std::span<const uint8_t> b);

class Checksum {
 public:
  Checksum& Add(std::span<const uint8_t> b);
  Checksum& Add(const void* p, size_t n) { return Add({static_cast<const uint8_t*>(p), n}); }
  Checksum& AddU16(uint16_t v);
  Checksum& AddU32(uint32_t v) { return AddU16(static_cast<uint16_t>(v >> 16)).AddU16(static_cast<uint16_t>(v)); }
  // Adds a sum computed by `SumBytes` over an even-aligned piece.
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
uint16_t ChecksumUpdate16(uint16_t check, uint16_t old_v, uint16_t new_v);

}  // namespace halvern::tcpip
