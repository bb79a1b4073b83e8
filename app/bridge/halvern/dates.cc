/*
 * Reduces instants to calendar years and uses the year to tell a real date from the engine's zero
 * time. ParseLastSeen and IsoOrEmpty apply the same cutoff, so a zero time is dropped on the way
 * in and on the way out.
 */
#include "app/bridge/halvern/dates.h"

#include <time.h>

namespace velmora::bridge {

namespace {

// Rounds toward minus infinity where C++ division rounds toward zero, so instants before 1970 land
// on the right day: -1 second over 86400 gives day -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The proleptic Gregorian year of a day count since 1970-01-01.
int64_t YearOfDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // Years here start in March, so an mp of 10 or more is January or February of the next year. Day
  // 0 gives era 4, yoe 369 and mp 10: 369 + 1600 + 1 = 1970.
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

}  // namespace

int64_t YearOf(const Timestamp& t) {
  int64_t secs = FloorDiv(t.micros, kMicrosPerSecond);
  if (!t.utc) {
    time_t tt = static_cast<time_t>(secs);
    struct tm local {};
    if (localtime_r(&tt, &local) != nullptr) secs += local.tm_gmtoff;
  }
  return YearOfDays(FloorDiv(secs, 86400));
}

std::optional<Timestamp> SinceEpoch(int64_t count, int64_t unit_micros) {
  int64_t micros = 0;
  if (__builtin_mul_overflow(count, unit_micros, &micros)) return std::nullopt;
  return Timestamp{micros, false};
}

std::optional<Timestamp> ParseLastSeen(const Json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  halvern::Result<Timestamp> t = util::ParseIsoLenient(v->get_ref<const std::string&>());
  if (!t.ok()) return std::nullopt;
  Timestamp local = t->AsLocal();
  // Tested after the shift to local time: year 1 in UTC can fall in year 0 west of Greenwich,
  // hence <= rather than ==.
  if (YearOf(local) <= 1) return std::nullopt;
  return local;
}

std::string IsoOrEmpty(const std::optional<Timestamp>& t) {
  if (!t || YearOf(*t) <= 1) return "";
  return t->AsUtc().ToIso();
}

}  // namespace velmora::bridge
