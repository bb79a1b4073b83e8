// File: platform/wireguard/replay.h
//
// Sliding replay window over received transport counters: a ring of bits of
// kReplayBitmapBits, of which kReplayWindowSize behind the highest counter
// seen are tracked. Accept a counter only after its packet authenticated.
#pragma once

#include <array>
#include <cstdint>

#include "platform/wireguard/messages.h"

namespace halvern::wireguard {

class ReplayFilter {
 public:
  // Forgets everything; the next counter starts a new window.
  void Reset() {
    last_ = 0;
    bits_.fill(0);
  }

  // Whether ValidateCounter would refuse `counter` now; it would refuse it
  // at any later time as well, as the window only moves forward and a bit
  // is cleared only as it leaves the window.
  bool Refuses(uint64_t counter, uint64_t limit) const {
    if (counter >= limit) return true;
    if (counter > last_) return false;
    if (last_ - counter > kReplayWindowSize) return true;
    return (bits_[(counter >> kWordShift) & kWordMask] >> (counter & 63)) & 1;
  }

  // Records `counter` and returns true when it is new and inside the window
  // and below `limit`; false for a repeat, an old counter or one at the limit.
  bool ValidateCounter(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t index = counter >> kWordShift;
    if (counter > last_) {
      uint64_t current = last_ >> kWordShift;
      uint64_t diff = index - current;
      if (diff > kWords) diff = kWords;
      for (uint64_t i = 1; i <= diff; i++) bits_[(current + i) & kWordMask] = 0;
      last_ = counter;
    } else if (last_ - counter > kReplayWindowSize) {
      return false;
    }
    uint64_t& word = bits_[index & kWordMask];
    uint64_t bit = uint64_t{1} << (counter & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  static constexpr uint64_t kWords = kReplayBitmapBits / 64;
  static constexpr uint64_t kWordMask = kWords - 1;
  static constexpr int kWordShift = 6;
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace halvern::wireguard
