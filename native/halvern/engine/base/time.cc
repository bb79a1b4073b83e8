#include "base/time.h"

#include <limits>

namespace halvern {
namespace {

constexpr int64_t kNsPerSec = 1000000000;

Duration SaturatingFromNanos(__int128 ns) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
  int64_t secs_of_day;
};

// The calendar fields of internal seconds (already shifted to local clock).
Civil CivilFromInternal(int64_t sec) {
  const int64_t unix = sec - Time::kUnixToInternal;
  const int64_t days = unix >= 0 ? unix / 86400 : (unix - 86399) / 86400;
  Civil c;
  c.secs_of_day = unix - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  return c;
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads s[0..n) as a decimal number; false when a byte is not a digit.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  Time t = Unix(0, ns);
  t.has_mono_ = true;
  t.mono_ = std::chrono::steady_clock::now();
  return t;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNsPerSec) {
    int64_t n = nsec / kNsPerSec;
    sec += n;
    nsec -= n * kNsPerSec;
    if (nsec < 0) {
      nsec += kNsPerSec;
      sec--;
    }
  }
  return FromInternal(sec + kUnixToInternal, static_cast<int32_t>(nsec));
}

Time Time::Add(Duration d) const {
  Time t = *this;
  const int64_t n = d.count();
  int64_t dsec = n / kNsPerSec;
  int64_t nsec = t.nsec_ + n % kNsPerSec;
  if (nsec >= kNsPerSec) {
    dsec++;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNsPerSec;
  }
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  if (t.has_mono_) t.mono_ += d;
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (has_mono_ && u.has_mono_) return SaturatingFromNanos(static_cast<__int128>((mono_ - u.mono_).count()));
  const __int128 ns = static_cast<__int128>(sec_ - u.sec_) * kNsPerSec + (nsec_ - u.nsec_);
  return SaturatingFromNanos(ns);
}

bool Time::Before(const Time& u) const {
  if (has_mono_ && u.has_mono_) return mono_ < u.mono_;
  return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_);
}

std::string Time::String() const {
  const Civil c = CivilFromInternal(sec_ + zone_offset_);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.secs_of_day / 3600,
                            (c.secs_of_day / 60) % 60, c.secs_of_day % 60);
  if (nsec_ != 0) {
    std::string frac = Sprintf("%09d", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (zone_offset_ == 0) return out + " +0000 UTC";
  // A zone known only by its offset is named by the offset.
  int32_t minutes = zone_offset_ / 60;
  std::string zone = minutes < 0 ? "-" : "+";
  if (minutes < 0) minutes = -minutes;
  AppendDigits(zone, minutes / 60, 2);
  AppendDigits(zone, minutes % 60, 2);
  return out + " " + zone + " " + zone;
}

bool Time::InRFC3339Range() const {
  const int64_t year = CivilFromInternal(sec_ + zone_offset_).year;
  return year >= 0 && year <= 9999;
}

void Time::AppendRFC3339Nano(std::string& out) const {
  const Civil c = CivilFromInternal(sec_ + zone_offset_);
  if (c.year < 0) out += '-';
  AppendDigits(out, c.year < 0 ? -c.year : c.year, 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, c.secs_of_day / 3600, 2);
  out += ':';
  AppendDigits(out, (c.secs_of_day / 60) % 60, 2);
  out += ':';
  AppendDigits(out, c.secs_of_day % 60, 2);
  if (nsec_ != 0) {
    char frac[10] = {'.'};
    int32_t n = nsec_;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, static_cast<size_t>(len));
  }
  if (zone_offset_ == 0) {
    out += 'Z';
    return;
  }
  int32_t minutes = zone_offset_ / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  AppendDigits(out, minutes / 60, 2);
  out += ':';
  AppendDigits(out, minutes % 60, 2);
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  AppendRFC3339Nano(out);
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto syntax = [&] {
    return Errorf("parsing time %s as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s));
  };
  auto range = [&](const char* what) { return Errorf("parsing time %s: %s out of range", Quote(s), what); };
  int64_t year, month, day, hour, min, sec;
  if (s.size() < 20 || !ReadDigits(s, 0, 4, &year) || s[4] != '-' || !ReadDigits(s, 5, 2, &month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, &day) || s[10] != 'T' || !ReadDigits(s, 11, 2, &hour) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, &min) || s[16] != ':' || !ReadDigits(s, 17, 2, &sec)) {
    return syntax();
  }
  if (month < 1 || month > 12) return range("month");
  if (day < 1 || day > DaysIn(static_cast<unsigned>(month), year)) return range("day");
  if (hour > 23) return range("hour");
  if (min > 59) return range("minute");
  if (sec > 59) return range("second");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int32_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    int64_t zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, &zh) || zone[3] != ':' ||
        !ReadDigits(zone, 4, 2, &zm)) {
      return syntax();
    }
    if (zh > 23 || zm > 59) return range("time zone offset");
    offset = static_cast<int32_t>((zh * 60 + zm) * 60);
    if (zone[0] == '-') offset = -offset;
  }
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * 86400 + hour * 3600 + min * 60 + sec;
  return FromInternal(local - offset + kUnixToInternal, static_cast<int32_t>(nsec)).WithZoneOffset(offset);
}

}  // namespace halvern
