#include "app/util/timestamp.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/sprintf.h"

namespace velmora::util {
namespace {

using halvern::Errorf;
using halvern::Result;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;
// The range of instants a Timestamp stands for: 100,000,000 days either side
// of the epoch, which keeps every conversion inside 64 bits.
constexpr int64_t kMaxSeconds = 100000000 * kSecondsPerDay;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// The broken-down UTC time of a second count (what gmtime_r gives, without
// its range limits).
struct tm UtcFields(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const int64_t secs_of_day = seconds - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  struct tm fields = {};
  fields.tm_year = static_cast<int>(yoe + era * 400 + (month <= 2) - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  fields.tm_hour = static_cast<int>(secs_of_day / 3600);
  fields.tm_min = static_cast<int>(secs_of_day / 60 % 60);
  fields.tm_sec = static_cast<int>(secs_of_day % 60);
  return fields;
}

std::string FormatYear(int64_t year) {
  if (year >= 0 && year <= 9999) return halvern::Sprintf("%04d", year);
  return halvern::Sprintf("%s%06d", year < 0 ? "-" : "+", year < 0 ? -year : year);
}

// A cursor over the text being parsed.
class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool PeekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool TakeAny(std::string_view chars) {
    if (pos_ >= text_.size() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Reads between min and max digits; the count read goes to *count.
  std::optional<int64_t> Digits(int min, int max, int* count = nullptr) {
    int64_t value = 0;
    int n = 0;
    while (n < max && PeekDigit()) {
      value = value * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (count) *count = n;
    if (n < min) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct IsoFields {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
  std::optional<int> offset_seconds;  // set when the text names a zone
};

// The parts after the first read two digits each, optionally after a colon:
// kAbsent when neither a colon nor a digit follows, kMalformed when a colon
// is not followed by two digits.
constexpr int64_t kAbsent = -1, kMalformed = -2;
int64_t NextPair(IsoReader& r) {
  const bool colon = r.Take(':');
  if (!colon && !r.PeekDigit()) return kAbsent;
  return r.Digits(2, 2).value_or(kMalformed);
}

// Each reader answers what is wrong, or nullptr.
const char* ReadDate(IsoReader& r, IsoFields& f) {
  const bool negative = r.Peek('-');
  // A signed year may have up to six digits; an unsigned one has four, so
  // that the compact form "20240501" splits where it should.
  const bool signed_year = r.TakeAny("+-");
  const auto year = r.Digits(4, signed_year ? 6 : 4);
  if (!year) return "expected a four-digit year";
  f.year = negative ? -*year : *year;
  const bool dashed = r.Take('-');
  const auto month = r.Digits(2, 2);
  if (!month) return "expected a two-digit month";
  if (dashed && !r.Take('-')) return "expected '-' before the day";
  const auto day = r.Digits(2, 2);
  if (!day) return "expected a two-digit day";
  f.month = static_cast<int>(*month);
  f.day = static_cast<int>(*day);
  if (f.month < 1 || f.month > 12) return "month out of range";
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return "day out of range";
  return nullptr;
}

const char* ReadTimeOfDay(IsoReader& r, IsoFields& f) {
  const auto hour = r.Digits(2, 2);
  if (!hour) return "expected a two-digit hour";
  f.hour = static_cast<int>(*hour);
  const int64_t minute = NextPair(r);
  if (minute == kMalformed) return "expected two-digit minutes";
  if (minute != kAbsent) {
    f.minute = static_cast<int>(minute);
    const int64_t second = NextPair(r);
    if (second == kMalformed) return "expected two-digit seconds";
    if (second != kAbsent) {
      f.second = static_cast<int>(second);
      if (r.TakeAny(".,")) {
        int n = 0;
        const auto fraction = r.Digits(1, 9, &n);
        if (!fraction) return "expected 1 to 9 fraction digits";
        if (r.PeekDigit()) return "more than 9 fraction digits";
        int64_t micros = *fraction;
        for (int i = n; i < 6; ++i) micros *= 10;
        for (int i = 6; i < n; ++i) micros /= 10;
        f.micros = micros;
      }
    }
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return "time of day out of range";
  return nullptr;
}

const char* ReadZone(IsoReader& r, IsoFields& f) {
  const bool blank = r.Take(' ');
  if (r.TakeAny("zZ")) {
    f.offset_seconds = 0;
    return nullptr;
  }
  const bool negative = r.Peek('-');
  if (!r.TakeAny("+-")) return blank ? "expected a zone after the blank" : nullptr;
  const auto hours = r.Digits(2, 2);
  if (!hours) return "expected a two-digit zone hour";
  const int64_t minutes = NextPair(r);
  if (minutes == kMalformed) return "expected two-digit zone minutes";
  if (*hours > 23 || minutes > 59) return "zone offset out of range";
  const int64_t offset = *hours * 3600 + std::max<int64_t>(minutes, 0) * 60;
  f.offset_seconds = static_cast<int>(negative ? -offset : offset);
  return nullptr;
}

Result<IsoFields> ReadFields(std::string_view text) {
  IsoReader r(text);
  IsoFields f;
  const char* problem = ReadDate(r, f);
  if (problem == nullptr && r.TakeAny("T ")) {
    problem = ReadTimeOfDay(r, f);
    if (problem == nullptr) problem = ReadZone(r, f);
  }
  if (problem == nullptr && !r.AtEnd()) problem = "unexpected text after the time";
  if (problem != nullptr) return Errorf("invalid time %q: %s", std::string(text), problem);
  return f;
}

// Seconds since the epoch of a local wall-clock time. Where a clock change
// makes the time ambiguous or skipped, the C library's choice stands.
std::optional<int64_t> LocalToSeconds(const IsoFields& f) {
  struct tm fields = {};
  fields.tm_year = static_cast<int>(f.year - 1900);
  fields.tm_mon = f.month - 1;
  fields.tm_mday = f.day;
  fields.tm_hour = f.hour;
  fields.tm_min = f.minute;
  fields.tm_sec = f.second;
  fields.tm_isdst = -1;
  fields.tm_wday = -1;  // mktime sets it on success; -1 is also a valid result
  const time_t seconds = mktime(&fields);
  if (fields.tm_wday < 0) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

}  // namespace

Timestamp Timestamp::Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count(), false};
}

std::string Timestamp::ToIso() const {
  const int64_t seconds = FloorDiv(micros, kMicrosPerSecond);
  const int64_t sub = micros - seconds * kMicrosPerSecond;
  struct tm fields = UtcFields(seconds);
  if (!utc) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    // Beyond what the C library can convert, the UTC fields are shown.
    if (localtime_r(&t, &local) != nullptr) fields = local;
  }
  std::string out = halvern::Sprintf("%s-%02d-%02dT%02d:%02d:%02d.%03d", FormatYear(fields.tm_year + int64_t{1900}),
                                     fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                                     fields.tm_sec, sub / 1000);
  if (sub % 1000 != 0) out += halvern::Sprintf("%03d", sub % 1000);
  if (utc) out += 'Z';
  return out;
}

Result<Timestamp> ParseIsoLenient(std::string_view text) {
  HV_ASSIGN_OR_RETURN(const IsoFields f, ReadFields(text));
  int64_t seconds = 0;
  if (f.offset_seconds) {
    seconds = DaysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second -
              *f.offset_seconds;
  } else {
    const auto local = LocalToSeconds(f);
    if (!local) return Errorf("invalid time %q: not a local time", std::string(text));
    seconds = *local;
  }
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) {
    return Errorf("invalid time %q: out of range", std::string(text));
  }
  return Timestamp{seconds * kMicrosPerSecond + f.micros, f.offset_seconds.has_value()};
}

}  // namespace velmora::util
