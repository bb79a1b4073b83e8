/*
 * Converts duration text to and from nanoseconds, and adds a random duration and a sleep that a
 * context can end. ParseDuration sums number and unit pairs as an unsigned magnitude and applies
 * the sign last, which lets the whole int64 range be written. GoDuration is a thin wrapper over
 * that parser and FormatDuration.
 */
#include "qvtime/duration.h"

#include <limits>
#include <random>

#include "base/check.h"
#include "base/sprintf.h"
#include "qvtime/clock.h"

namespace halvern::qvtime {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Names are compared whole, so "m" and "ms" cannot be confused and the order of rows does not
// matter.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; as the sign is already removed, "-0" and "+0"
  // pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // One more than the largest int64, since a negative duration may reach that magnitude; positive
  // ones are held to one less at the end.
  constexpr uint64_t kMaxNs = uint64_t(1) << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication: a v within this bound gives at most 2^63 after v * 10 +
      // 9.
      if (v > (kMaxNs - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits past the eighteenth are still consumed but no longer change the value.
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          f = f * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: ".5s" and "1.s" parse, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Errorf("time: missing unit in duration %s", Quote(orig));
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& x : kUnits) {
      if (x.name == unit_name) unit = x.ns;
    }
    if (unit == 0) return Errorf("time: unknown unit %s in duration %s", Quote(unit_name), Quote(orig));
    if (v > kMaxNs / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, which adds 500000000. Parts below a
      // nanosecond are cut off, so "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxNs) return invalid();
    }
    total += v;
    if (total > kMaxNs) return invalid();
  }
  // Negated while unsigned, because 2^63 has no positive int64 form to negate.
  if (neg) return Duration(static_cast<int64_t>(uint64_t(0) - total));
  if (total > kMaxNs - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string GoDuration::MarshalText() const { return FormatDuration(d); }

void GoDuration::AppendText(std::string& out) const { out += FormatDuration(d); }

Error GoDuration::UnmarshalText(std::string_view text) {
  auto r = ParseDuration(text);
  if (!r.ok()) return r.error();
  d = *r;
  return Error();
}

Duration RandomDurationBetween(Duration min, Duration max) {
  if (max < min) Fatal("invalid argument to N");
  if (min == max) return min;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the -1 that keeps max out; with min equal to max the upper
  // bound would be -1, so that case returns earlier.
  std::uniform_int_distribution<int64_t> dist(0, (max - min).count() - 1);
  return min + Duration(dist(rng));
}

bool Sleep(const Context& ctx, Duration d) {
  if (ctx.IsDone()) return false;
  StdClock clock;
  Timer t = clock.NewTimer(d);
  const int which = Select(Recv(t.C), Recv(ctx.Done()));
  t.ctl->Stop();
  return which == 0;
}

}  // namespace halvern::qvtime
