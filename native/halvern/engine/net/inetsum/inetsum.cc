#include "net/inetsum/inetsum.h"

#include <cstring>

namespace halvern::inetsum {
namespace {

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

uint16_t ToNetwork(uint16_t memory_order) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return Swap16(memory_order);
#else
  return memory_order;
#endif
}

}  // namespace

uint64_t Accumulate(std::span<const uint8_t> b, uint64_t acc) {
  // Native 32-bit words summed into 64 bits lose no carry for any IP-sized
  // input; the ones' complement sum is independent of byte order up to a
  // final swap. Eight words a step let the compiler vectorise.
  const uint8_t* p = b.data();
  size_t n = b.size();
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, 32);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The last byte is the high byte of a zero-padded big-endian word.
    const uint8_t pad[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, pad, 2);
    acc += w;
  }
  return acc;
}

uint64_t CopyAndAccumulate(uint8_t* dst, const uint8_t* src, size_t n, uint64_t acc) {
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, src, 32);
    std::memcpy(dst, w, 32);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    src += 32;
    dst += 32;
    n -= 32;
  }
  std::memcpy(dst, src, n);
  return Accumulate(dst, n, acc);
}

uint16_t Fold(uint64_t s) {
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint16_t Sum(std::span<const uint8_t> b) { return ToNetwork(Fold(Accumulate(b))); }

Checksum& Checksum::Add(std::span<const uint8_t> b) {
  if (b.empty()) return *this;
  uint16_t s = inetsum::Sum(b);
  // A piece that starts at an odd offset of the whole has its bytes in the
  // other halves of the 16-bit words.
  if (odd_) s = Swap16(s);
  acc_ += s;
  if (b.size() % 2 == 1) odd_ = !odd_;
  return *this;
}

Checksum& Checksum::AddU16(uint16_t v) {
  acc_ += odd_ ? Swap16(v) : v;
  return *this;
}

uint16_t Checksum::Sum() const { return Fold(acc_); }

uint16_t Update16(uint16_t check, uint16_t old_v, uint16_t new_v) {
  // HC' = ~(~HC + ~m + m')
  uint64_t s = static_cast<uint16_t>(~check);
  s += static_cast<uint16_t>(~old_v);
  s += new_v;
  return static_cast<uint16_t>(~Fold(s));
}

}  // namespace halvern::inetsum
