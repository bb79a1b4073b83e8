#include "util/deephash/deephash.h"

#include <chrono>

namespace halvern::deephash {

std::string Sum::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

namespace internal {

uint64_t Seed() {
  static const uint64_t seed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return seed;
}

}  // namespace internal
}  // namespace halvern::deephash
