// File: app/bridge/halvern/dates.h
//
// The engine's date-times: ISO 8601 texts in, microsecond instants kept (a
// QDateTime would drop the microseconds), ISO 8601 UTC texts out. The engine
// writes its zero time, year 1, for "never".
#pragma once

#include <optional>
#include <string>

#include "app/bridge/halvern/json_read.h"
#include "app/util/timestamp.h"

namespace velmora::bridge {

using util::Timestamp;

inline constexpr int64_t kMicrosPerSecond = 1'000'000;

// A non-empty text that parses leniently as ISO 8601, as a local time;
// absent for anything else and for a local year of 1 or earlier.
std::optional<Timestamp> ParseLastSeen(const Json* v);
// "" for an absent date or one of year 1 or earlier; otherwise the instant
// in UTC, with milliseconds (microseconds when it has them) and "Z".
std::string IsoOrEmpty(const std::optional<Timestamp>& t);
// count units of unit_micros since the Unix epoch, as a local time; none
// when the instant does not fit.
std::optional<Timestamp> SinceEpoch(int64_t count, int64_t unit_micros);
// The calendar year of t, in local time or UTC as t is shown.
int64_t YearOf(const Timestamp& t);

}  // namespace velmora::bridge
