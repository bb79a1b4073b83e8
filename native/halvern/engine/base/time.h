// File: base/time.h
//
// `Time`: an instant as wall time (seconds since 0001-01-01 UTC plus
// nanoseconds, so the zero value is the zero time of year 1) with an optional
// monotonic reading, used for elapsed-time arithmetic when both sides have
// one. `Duration` is a signed 64-bit nanosecond count.
//
// A Time may carry a zone offset (seconds east of UTC) that only its text
// forms show: RFC 3339 text read with "+02:00" writes back with "+02:00".
// Comparisons of instants (Before, Equal, Sub) ignore it; == does not.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sprintf.h"

namespace halvern {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * kSecond};
inline constexpr Duration kHour{60 * kMinute};

class Time {
 public:
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800;

  constexpr Time() = default;  // the zero time

  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }
  // From seconds since year 1 (the internal form) plus nanoseconds.
  static Time FromInternal(int64_t sec, int32_t nsec) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    return t;
  }

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToInternal; }
  int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return Unix() * 1000000000 + nsec_; }
  int64_t InternalSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  bool HasMonotonic() const { return has_mono_; }
  // Seconds east of UTC shown by the text forms; 0 is UTC.
  int32_t ZoneOffset() const { return zone_offset_; }
  // The same instant shown at offset seconds east of UTC.
  Time WithZoneOffset(int32_t offset) const {
    Time t = *this;
    t.zone_offset_ = offset;
    return t;
  }
  Time UTC() const { return WithZoneOffset(0); }
  MonoTime Monotonic() const { return mono_; }

  Time Add(Duration d) const;
  // t - u; uses the monotonic readings when both have one. Saturates.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const;
  bool After(const Time& u) const { return u.Before(*this); }
  // Same instant (monotonic readings ignored unless both have one).
  bool Equal(const Time& u) const { return !Before(u) && !u.Before(*this); }
  // Drops the monotonic reading (Go's Round(0)).
  Time StripMonotonic() const {
    Time t = *this;
    t.has_mono_ = false;
    t.mono_ = {};
    return t;
  }
  // Wall clock fields equal and the same monotonic state (Go's ==).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.has_mono_ == b.has_mono_ && a.mono_ == b.mono_ &&
           a.zone_offset_ == b.zone_offset_;
  }

  // "2006-01-02 15:04:05.999999999 +0000 UTC" (Go's default form); with a
  // zone offset the local clock and "+0200 +0200".
  std::string String() const;

  // RFC 3339 with as many fractional digits as needed and the zone offset
  // ("Z" for UTC): "2006-01-02T15:04:05.999999999+02:00". The zero time is
  // "0001-01-01T00:00:00Z".
  std::string FormatRFC3339Nano() const;
  void AppendRFC3339Nano(std::string& out) const;
  // Year within 0..9999, the range RFC 3339 can write.
  bool InRFC3339Range() const;
  // Strict RFC 3339 ("T", "Z" or +hh:mm, fraction after "."); fractions past
  // nanoseconds are cut. Errors name the text: `parsing time "x": ...`.
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  bool has_mono_ = false;
  int32_t zone_offset_ = 0;
  MonoTime mono_{};
};

inline Duration Since(const Time& t) { return Time::Now().Sub(t); }

}  // namespace halvern
