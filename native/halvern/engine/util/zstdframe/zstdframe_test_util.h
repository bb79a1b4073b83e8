// File: util/zstdframe/zstdframe_test_util.h
//
// Hand-made frames for tests and fuzz seeds.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

namespace halvern::zstdframe {

// A frame of n zero bytes in run-length blocks: about 4 bytes per block of
// up to 128 KiB, so a tiny input that decodes to a huge output. The window is
// no larger than n (from 1 KiB to 128 KiB), so a decoder's
// window limit does not refuse it. With declare_size the header carries the
// content size.
inline std::string ZeroFrame(uint64_t n, bool declare_size) {
  const int window_log = std::clamp(static_cast<int>(std::bit_width(n)) - 1, 10, 17);
  const uint64_t block_max = uint64_t{1} << window_log;
  std::string f = "\x28\xb5\x2f\xfd";
  f += declare_size ? '\xc0' : '\x00';  // 8-byte content size or none; not single-segment
  f += static_cast<char>((window_log - 10) << 3);
  if (declare_size) {
    for (int i = 0; i < 8; ++i) f += static_cast<char>(n >> (8 * i));
  }
  auto block = [&f](uint32_t header) {
    for (int i = 0; i < 3; ++i) f += static_cast<char>(header >> (8 * i));
  };
  if (n == 0) {
    block(1);  // last, raw, empty
    return f;
  }
  while (n > 0) {
    const uint64_t size = std::min(n, block_max);
    n -= size;
    block(static_cast<uint32_t>((n == 0 ? 1 : 0) | (1 << 1) | (size << 3)));  // run-length block
    f += '\0';
  }
  return f;
}

}  // namespace halvern::zstdframe
