// File: platform/tcpip/seqnum.h
//
// `SeqNum`: a TCP sequence number, compared and subtracted modulo 2^32
// (RFC 9293 section 3.4). It is a distinct type so that a plain integer
// comparison, which is wrong across the wrap, does not compile.
#pragma once

#include <cstdint>

namespace halvern::tcpip {

class SeqNum {
 public:
  constexpr SeqNum() = default;
  constexpr explicit SeqNum(uint32_t v) : v_(v) {}

  constexpr uint32_t value() const { return v_; }

  constexpr SeqNum operator+(uint32_t n) const { return SeqNum(v_ + n); }
  constexpr SeqNum operator-(uint32_t n) const { return SeqNum(v_ - n); }
  constexpr SeqNum& operator+=(uint32_t n) {
    v_ += n;
    return *this;
  }
  // Signed distance a - b; meaningful while the two are less than 2^31 apart.
  friend constexpr int32_t operator-(SeqNum a, SeqNum b) { return static_cast<int32_t>(a.v_ - b.v_); }

  friend constexpr bool operator==(SeqNum a, SeqNum b) { return a.v_ == b.v_; }
  friend constexpr bool operator<(SeqNum a, SeqNum b) { return (a - b) < 0; }
  friend constexpr bool operator<=(SeqNum a, SeqNum b) { return (a - b) <= 0; }
  friend constexpr bool operator>(SeqNum a, SeqNum b) { return (a - b) > 0; }
  friend constexpr bool operator>=(SeqNum a, SeqNum b) { return (a - b) >= 0; }

  // Whether this lies in [lo, hi).
  constexpr bool InRange(SeqNum lo, SeqNum hi) const { return lo <= *this && *this < hi; }
  // Whether this lies in the window [start, start + size).
  constexpr bool InWindow(SeqNum start, uint32_t size) const {
    return static_cast<uint32_t>(v_ - start.v_) < size;
  }
  // Bytes from this up to `to`; 0 when `to` is not after this.
  constexpr uint32_t SizeTo(SeqNum to) const {
    const int32_t d = to - *this;
    return d > 0 ? static_cast<uint32_t>(d) : 0;
  }

 private:
  uint32_t v_ = 0;
};

constexpr SeqNum Max(SeqNum a, SeqNum b) { return a < b ? b : a; }
constexpr SeqNum Min(SeqNum a, SeqNum b) { return a < b ? a : b; }

}  // namespace halvern::tcpip
