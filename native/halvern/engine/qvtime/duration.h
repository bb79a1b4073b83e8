// File: qvtime/duration.h
//
// The duration text form (1m30s, 300ms, 1.5s, 2µs) and small time utilities.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "runtime/context.h"

namespace halvern::qvtime {

// Parses an optional sign, then one or more decimal numbers with optional
// fractions, each followed by a unit: ns, us (or µs, μs), ms, s, m, h. A bare
// "0" is zero. Errors use the texts `time: invalid duration "<s>"`,
// `time: missing unit in duration "<s>"`, `time: unknown unit "<u>" in
// duration "<s>"`.
Result<Duration> ParseDuration(std::string_view s);

// A duration whose text and JSON form is the duration text form.
struct GoDuration {
  Duration d{0};

  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // Leaves the value unchanged on error.
  Error UnmarshalText(std::string_view text);
  std::string String() const { return MarshalText(); }
  friend bool operator==(const GoDuration&, const GoDuration&) = default;
};

// min when min == max, otherwise min + uniform [0, max-min). Aborts with
// "invalid argument to N" when max < min.
Duration RandomDurationBetween(Duration min, Duration max);

// Waits d or until ctx ends; true when the full duration passed.
bool Sleep(const Context& ctx, Duration d);

}  // namespace halvern::qvtime
