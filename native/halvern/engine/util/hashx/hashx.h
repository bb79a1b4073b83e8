// File: util/hashx/hashx.h
//
// `Block512` buffers small writes in front of SHA-256 so that feeding single
// integers does not call into the hash each time. Its digest is always the
// SHA-256 of every byte fed, in order; integers are fed little-endian.
// Not safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace halvern::hashx {

class Block512 {
 public:
  Block512();
  ~Block512();
  Block512(const Block512&) = delete;
  Block512& operator=(const Block512&) = delete;

  void HashUint8(uint8_t v) {
    if (nx_ < kBlock) {
      x_[nx_++] = v;
      return;
    }
    Slow(v, 1);
  }
  void HashUint32(uint32_t v) {
    if (nx_ > kBlock - 4) return Slow(v, 4);
    for (int i = 0; i < 4; ++i) x_[nx_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void HashUint64(uint64_t v) {
    if (nx_ > kBlock - 8) return Slow(v, 8);
    for (int i = 0; i < 8; ++i) x_[nx_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void HashBytes(std::span<const uint8_t> b);
  void HashString(std::string_view s) { HashBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  size_t Write(std::span<const uint8_t> b) {
    HashBytes(b);
    return b.size();
  }
  // Flushes pending bytes and appends the digest to out; feeding may go on.
  void Sum(std::string& out);
  std::array<uint8_t, 32> Sum32();
  void Reset();
  static constexpr size_t Size() { return 32; }
  static constexpr size_t BlockSize() { return kBlock; }

 private:
  static constexpr size_t kBlock = 64;
  void Flush();
  // Writes n little-endian bytes one at a time, flushing a full buffer first.
  void Slow(uint64_t v, int n);

  struct evp_md_ctx_st* ctx_;  // SHA-256 state
  std::array<uint8_t, kBlock> x_{};
  size_t nx_ = 0;
};

}  // namespace halvern::hashx
