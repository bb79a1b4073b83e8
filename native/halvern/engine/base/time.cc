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
  const int64_t days = (sec_ - kUnixToInternal) >= 0 ? (sec_ - kUnixToInternal) / 86400
                                                     : ((sec_ - kUnixToInternal) - 86399) / 86400;
  const int64_t secs_of_day = (sec_ - kUnixToInternal) - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, secs_of_day / 3600,
                            (secs_of_day / 60) % 60, secs_of_day % 60);
  if (nsec_ != 0) {
    std::string frac = Sprintf("%09d", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

}  // namespace halvern
