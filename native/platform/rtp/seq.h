// File: platform/rtp/seq.h
//
// RTP sequence numbers and timestamps as their own types, so that they are
// never compared as plain integers: both wrap, and "after" is serial-number
// arithmetic (RFC 1982), a is after b when (a - b) as a signed value is > 0.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>

namespace halvern::rtp {

struct RtpSeq {
  uint16_t value = 0;

  constexpr RtpSeq operator+(int n) const { return RtpSeq{uint16_t(value + n)}; }
  constexpr RtpSeq& operator++() {
    value = uint16_t(value + 1);
    return *this;
  }
  // Distance from b to this one, modulo 2^16.
  constexpr uint16_t operator-(RtpSeq b) const { return uint16_t(value - b.value); }
  constexpr bool operator==(const RtpSeq&) const = default;
  constexpr bool After(RtpSeq b) const { return int16_t(uint16_t(value - b.value)) > 0; }
  constexpr bool Before(RtpSeq b) const { return b.After(*this); }
};

struct RtpTimestamp {
  uint32_t value = 0;

  constexpr bool operator==(const RtpTimestamp&) const = default;
  constexpr bool After(RtpTimestamp b) const { return int32_t(uint32_t(value - b.value)) > 0; }
  constexpr bool Before(RtpTimestamp b) const { return b.After(*this); }
};

// Hands out consecutive sequence numbers; shared by the packetizers one
// stream goes through, so that a new payload format continues the count.
class Sequencer {
 public:
  explicit Sequencer(uint16_t first) : next_(first) {}
  RtpSeq Next() { return RtpSeq{next_.fetch_add(1, std::memory_order_relaxed)}; }

 private:
  std::atomic<uint16_t> next_;
};

}  // namespace halvern::rtp
