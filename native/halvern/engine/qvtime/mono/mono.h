// File: qvtime/mono/mono.h
//
// `mono::Time`: a compact timestamp for hot paths, one signed 64-bit count of
// nanoseconds on the process's monotonic clock. Values are compared and
// subtracted within one process only; a wall-clock estimate is derived on
// demand for logs and JSON.
//
// Every value Now returns is at least 2^55 (about 417 days), so a set time is
// never 0, the "not set" value, and the difference of two set times is plain
// elapsed nanoseconds. The wall clock and the monotonic clock are read
// together once, on the package's first use, and that pair anchors every
// conversion: a value written to JSON and read back in the same process is
// exactly the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace halvern::mono {

class Time {
 public:
  constexpr Time() = default;  // not set
  constexpr explicit Time(int64_t ns) : ns_(ns) {}

  // One monotonic clock read; no allocation.
  static Time Now();

  int64_t ns() const { return ns_; }
  bool IsZero() const { return ns_ == 0; }
  Duration Sub(Time u) const { return Duration(ns_ - u.ns_); }
  Time Add(Duration d) const { return Time(ns_ + d.count()); }
  bool Before(Time u) const { return ns_ < u.ns_; }
  bool After(Time u) const { return ns_ > u.ns_; }
  friend bool operator==(Time a, Time b) = default;

  // The estimated wall-clock time without a monotonic reading; the zero
  // date-time for the zero Time.
  halvern::Time WallTime() const;
  // "mono.Time(ns=%d, estimated wall=%v)". No zero test: the zero Time shows
  // a wall time some 417 days before the process started.
  std::string String() const;

  // The JSON text (quoted RFC 3339 with nanoseconds) of WallTime.
  Result<std::string> MarshalJSON() const;
  // Reads a JSON date-time back; the zero date-time gives the zero Time and
  // JSON null changes nothing. A parse error leaves the value untouched.
  Error UnmarshalJSON(std::string_view json);

 private:
  int64_t ns_ = 0;
};

inline Duration Since(Time t) { return Time::Now().Sub(t); }

}  // namespace halvern::mono
