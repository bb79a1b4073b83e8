/*
 * Turns option lists into the settings that encoders and decoders are made from, and checks window
 * sizes as their options are built. Each parser starts from the defaults and assigns in list
 * order, which is what makes a later option win.
 */
#include "util/zstdframe/options.h"

#include <bit>
#include <string>

#include "base/check.h"

namespace halvern::zstdframe {
namespace {

// Joins several lambdas into one visitor. A lambda that names the option's type is preferred over
// the generic one, which therefore catches only the kinds left over.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 does not deduce aggregates

constexpr uint64_t kMinWindow = 1024;
constexpr uint64_t kMaxWindow = uint64_t{1} << 29;

}  // namespace

Option MaxWindowSize(uint64_t size) {
  if (size < kMinWindow) Fatal("maximum window size cannot be less than " + std::to_string(kMinWindow));
  if (!std::has_single_bit(size)) Fatal("maximum window size must be a power-of-two");
  if (size > kMaxWindow) Fatal("maximum window size cannot be greater than " + std::to_string(kMaxWindow));
  // For a power of two the trailing zero count is the logarithm: 65536 gives 16.
  return MaxWindowSizeLog2{static_cast<uint8_t>(std::countr_zero(size))};
}

Option MaxDecodedSize(uint64_t size) {
  // Zero has no bit set, so it takes the exact path below as a limit of 0.
  if (std::has_single_bit(size)) return MaxDecodedSizeLog2{static_cast<uint8_t>(std::countr_zero(size))};
  return MaxDecodedSizeExact{size};
}

EncoderSettings ParseEncoderOptions(std::span<const Option> opts) {
  EncoderSettings s;
  for (const Option& o : opts) {
    std::visit(Overload{
                   [&](EncoderLevel v) { s.level = v.value; },
                   [&](WithChecksum v) { s.checksum = v.value; },
                   [&](LowMemory v) { s.low_memory = v.value; },
                   [&](MaxWindowSizeLog2 v) { s.max_window_log2 = v.value; },
                   [](auto) {},
               },
               o);
  }
  return s;
}

DecoderOptions ParseDecoderOptions(std::span<const Option> opts) {
  DecoderOptions d;
  DecoderSettings& s = d.settings;
  for (const Option& o : opts) {
    std::visit(Overload{
                   [&](WithChecksum v) { s.checksum = v.value; },
                   [&](LowMemory v) { s.low_memory = v.value; },
                   [&](MaxWindowSizeLog2 v) { s.max_window_log2 = v.value; },
                   [&](MaxDecodedSizeExact v) {
                     // Both size options write both fields, so no half of an earlier limit
                     // survives.
                     d.max_size = v.value;
                     // The smallest k with 2^k >= n.
                     s.max_size_log2 = v.value <= 1 ? 0 : static_cast<uint8_t>(std::bit_width(v.value - 1));
                   },
                   [&](MaxDecodedSizeLog2 v) {
                     s.max_size_log2 = v.value;
                     // Shifting a 64-bit value by 64 or more is undefined, so such logarithms
                     // become the largest limit.
                     d.max_size = v.value >= 64 ? UINT64_MAX : uint64_t{1} << v.value;
                   },
                   [](auto) {},
               },
               o);
  }
  return d;
}

}  // namespace halvern::zstdframe
