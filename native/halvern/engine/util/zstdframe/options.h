// File: util/zstdframe/options.h
//
// Settings for Zstandard coders. An `Option` is one setting; in a list, a
// later option overrides an earlier one of the same kind, and kinds that do
// not apply to a coder are ignored by it.
//
//   zstdframe::AppendEncode(out, body, {zstdframe::EncoderLevel{1}});
//   zstdframe::AppendDecode(out, frame, {zstdframe::MaxDecodedSize(1 << 20)});
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>

namespace halvern::zstdframe {

// The library's compression level (encoders).
struct EncoderLevel {
  int64_t value;
};
// Encoders write the frame checksum; decoders verify it.
struct WithChecksum {
  bool value;
};
// Favour low memory use over speed (both).
struct LowMemory {
  bool value;
};
// Base-2 logarithm of the largest window (both); 0 keeps the default.
struct MaxWindowSizeLog2 {
  uint8_t value;
};
// The most bytes one decode may produce (decoders).
struct MaxDecodedSizeExact {
  uint64_t value;
};
// The same limit as a power of two (decoders).
struct MaxDecodedSizeLog2 {
  uint8_t value;
};

using Option =
    std::variant<EncoderLevel, WithChecksum, LowMemory, MaxWindowSizeLog2, MaxDecodedSizeExact, MaxDecodedSizeLog2>;
using Options = std::initializer_list<Option>;

// A window-size option. The size must be a power of two from 1024 to
// 536870912; anything else is a programming error that aborts.
Option MaxWindowSize(uint64_t size);
// A decoded-size limit: exact logarithm for a power of two, else exact size.
Option MaxDecodedSize(uint64_t size);

// Settings records; they are also the keys of the coder pools.
struct EncoderSettings {
  int64_t level = 2;
  uint8_t max_window_log2 = 0;
  bool checksum = true;
  bool low_memory = false;
  auto operator<=>(const EncoderSettings&) const = default;
};

struct DecoderSettings {
  uint8_t max_size_log2 = 63;
  uint8_t max_window_log2 = 0;
  bool checksum = true;
  bool low_memory = false;
  auto operator<=>(const DecoderSettings&) const = default;
};

EncoderSettings ParseEncoderOptions(std::span<const Option> opts);

struct DecoderOptions {
  DecoderSettings settings;
  uint64_t max_size = uint64_t{1} << 63;  // exact limit; the key holds only its rounded log
};
DecoderOptions ParseDecoderOptions(std::span<const Option> opts);

}  // namespace halvern::zstdframe
