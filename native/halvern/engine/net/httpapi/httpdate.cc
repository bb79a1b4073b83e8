/*
 * Converts between HTTP date text and Time without locale-dependent library calls. Parsing hands a
 * Scan by value to one form after another, each of which fills Fields or fails; ToTime then checks
 * the ranges and counts the seconds. Formatting runs the day count backwards through the same
 * March-based calendar arithmetic. Both directions work in whole seconds of UTC.
 */
#include "net/httpapi/httpdate.h"

#include <array>
#include <optional>

#include "base/sprintf.h"

namespace halvern::httpapi {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every step consumes exactly what it matched.
struct Scan {
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Wants exactly n digits, so a one-digit day fails where two are asked for; on failure the
  // cursor and *out stay as they were.
  bool Digits(size_t n, int* out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    *out = v;
    return true;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
};

bool Clock(Scan& sc, Fields& f) {
  return sc.Digits(2, &f.hour) && sc.Lit(":") && sc.Digits(2, &f.min) && sc.Lit(":") && sc.Digits(2, &f.sec);
}

// The by-value Scan leaves the caller's text whole for the next form, and the final empty check
// refuses trailing bytes.
bool FixDate(Scan sc, Fields& f) {
  int wd;
  return sc.Name(kShortDays, &wd) && sc.Lit(", ") && sc.Digits(2, &f.day) && sc.Lit(" ") &&
         sc.Name(kMonths, &f.month) && sc.Lit(" ") && sc.Digits(4, &f.year) && sc.Lit(" ") && Clock(sc, f) &&
         sc.Lit(" GMT") && sc.s.empty();
}

bool RFC850(Scan sc, Fields& f) {
  int wd, yy;
  if (!(sc.Name(kLongDays, &wd) && sc.Lit(", ") && sc.Digits(2, &f.day) && sc.Lit("-") &&
        sc.Name(kMonths, &f.month) && sc.Lit("-") && sc.Digits(2, &yy) && sc.Lit(" ") && Clock(sc, f) &&
        sc.Lit(" GMT") && sc.s.empty())) {
    return false;
  }
  // Two-digit years split at 69: 94 becomes 1994, 68 becomes 2068.
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return true;
}

bool Asctime(Scan sc, Fields& f) {
  int wd;
  if (!(sc.Name(kShortDays, &wd) && sc.Lit(" ") && sc.Name(kMonths, &f.month) && sc.Lit(" "))) return false;
  // The separator is already consumed, so another space means a blank-padded day with a single
  // digit left.
  if (sc.Lit(" ")) {
    if (!sc.Digits(1, &f.day)) return false;
  } else if (!sc.Digits(2, &f.day)) {
    return false;
  }
  return sc.Lit(" ") && Clock(sc, f) && sc.Lit(" ") && sc.Digits(4, &f.year) && sc.s.empty();
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<Time> ToTime(const Fields& f) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month = f.month + 1;
  const int days = kDays[f.month] + (month == 2 && Leap(f.year) ? 1 : 0);
  // The month came from an index into kMonths, so only the day and the clock need checks; second
  // 60 is refused.
  if (f.day < 1 || f.day > days || f.hour > 23 || f.min > 59 || f.sec > 59) return std::nullopt;
  const int64_t secs = DaysFromCivil(f.year, month, f.day) * 86400 + f.hour * 3600 + f.min * 60 + f.sec;
  return Time::Unix(secs, 0);
}

}  // namespace

std::string FormatHTTPDate(Time t) {
  const int64_t secs = t.Unix();
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero, so second -1 gives day 0 and rem -1; the shift makes it day -1
  // at 86399, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since the epoch (the inverse of DaysFromCivil).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  // days % 7 lies in -6..6 and adding 11 keeps it positive: day 0 gives 4 (Thu), day -1 gives 3
  // (Wed).
  const int64_t wd = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kShortDays[wd], d, kMonths[m - 1], y, rem / 3600,
                 rem / 60 % 60, rem % 60);
}

Result<Time> ParseHTTPDate(std::string_view s) {
  Fields f;
  for (bool (*form)(Scan, Fields&) : {FixDate, RFC850, Asctime}) {
    f = Fields{};
    if (!form(Scan{s}, f)) continue;
    // A well-formed but impossible date, such as 30 Feb, moves on to the other forms, which refuse
    // it too, and ends in the error below.
    if (std::optional<Time> t = ToTime(f)) return *t;
  }
  return Errorf("parsing time %q: not an HTTP date", s);
}

}  // namespace halvern::httpapi
