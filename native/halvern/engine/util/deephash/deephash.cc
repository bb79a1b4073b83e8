/*
 * Renders digests as hex text and supplies the clock-based seed that Hash feeds in first.
 */
#include "util/deephash/deephash.h"

#include <chrono>

#include "base/hex.h"

namespace halvern::deephash {

std::string Sum::String() const { return HexEncode(sum); }

namespace internal {

uint64_t Seed() {
  // Read once, on first use; a seed that changed between calls would make equal values differ.
  static const uint64_t seed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return seed;
}

}  // namespace internal
}  // namespace halvern::deephash
