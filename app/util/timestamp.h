// File: app/util/timestamp.h
//
// `Timestamp`: an instant in microseconds since the Unix epoch, shown either
// in the machine's local time or in UTC. The UI stores times as ISO 8601
// texts: local times without a zone, UTC times ending in "Z".
//
//   Timestamp t = Timestamp::Now();
//   std::string text = t.ToIso();             // "2024-05-01T11:30:00.250"
//   Result<Timestamp> back = ParseIsoLenient(text);
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::util {

struct Timestamp {
  int64_t micros = 0;  // since 1970-01-01T00:00:00Z
  bool utc = false;    // shown in UTC rather than local time

  // The current instant, shown in local time.
  static Timestamp Now();

  Timestamp AsUtc() const { return {micros, true}; }
  Timestamp AsLocal() const { return {micros, false}; }

  // "YYYY-MM-DDTHH:MM:SS.mmm", three more digits of microseconds only when
  // these are not zero, and "Z" in UTC; local times carry no zone. Years
  // outside 0..9999 are written with a sign and six digits.
  std::string ToIso() const;

  // Instants first, then local before UTC: a total order for sorting.
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Reads the ISO 8601 forms that ToIso writes and the common variants: a date
// ("2024-05-01", "20240501"; a year with a sign has four to six digits), then
// optionally "T" or a blank and a time ("09", "09:30", "0930", "09:30:00"),
// a fraction of 1 to 9 digits after "." or "," (cut to microseconds), and
// "Z" or an offset "+hh", "+hhmm", "+hh:mm" (optionally after a blank). With
// a zone the result is in UTC, without one the text is taken as local time.
// Fields out of range (month 13, 25 o'clock, February 30) are errors.
halvern::Result<Timestamp> ParseIsoLenient(std::string_view text);

}  // namespace velmora::util
