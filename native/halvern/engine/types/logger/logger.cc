/*
 * Renders log calls as lines and limits how many get through. A call travels as format plus
 * arguments through wrappers such as WithPrefix and the rate limiter until FromLines makes the
 * text. The limiter keeps one token bucket per format string, so lines that differ only in their
 * arguments share a budget. The JSON helpers encode values for the log, where encoding failures
 * are reported as text.
 */
#include "types/logger/logger.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <list>
#include <unordered_map>

#include "base/mutex.h"
#include "envknob/envknob.h"
#include "types/wire/json.h"

namespace halvern::logger {

namespace json_internal {

void AppendString(std::string& out, std::string_view s) {
  wire::Writer w(std::move(out));
  w.String(s);
  out = w.Take();
}

void AppendBase64(std::string& out, const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, read from the top as four 6-bit indexes: 0x4D616E gives 19, 22, 5
    // and 46, that is TWFu.
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3f];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 0x3f];
    out += kAlphabet[(v >> 12) & 0x3f];
    out += kAlphabet[(v >> 6) & 0x3f];
    out += '=';
  }
}

Error AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return Errorf("json: unsupported value: %s", FormatReal(v));
  const double abs = std::fabs(v);
  // Fixed notation is kept for zero and for sizes from 1e-6 up to but excluding 1e21, which also
  // keeps it short enough for buf. For 32 bits the limits are compared as floats, so value and
  // limit are rounded alike.
  const bool exp = abs != 0 && (bits == 64 ? (abs < 1e-6 || abs >= 1e21)
                                           : (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f));
  char buf[64];
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v),
                                               exp ? std::chars_format::scientific : std::chars_format::fixed)
                               : std::to_chars(buf, buf + sizeof(buf), v,
                                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // 1e-07 is written 1e-7, as the standard encoder does.
  const size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  out += s;
  return Error();
}

}  // namespace json_internal

// Takes a function that names the record's type instead of the record; a dummy integer fills the
// %T slot and has its type name replaced.
void Logf::LogJSONFailure(std::string_view rec_type, std::string (*type_name)(), const Error& err) const {
  const int placeholder = 0;
  std::array<fmt_internal::Arg, 3> a{fmt_internal::MakeArg(rec_type), fmt_internal::MakeArg(placeholder),
                                      fmt_internal::MakeArg(err)};
  a[1].type_name = type_name;  // only its type is printed (%T)
  Call("[unexpected]: failed to encode structured JSON log record of type %q / %T: %v", Args(a));
}

void StdLog(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

Logf FromLines(std::function<void(std::string_view line)> line) {
  return Logf([line = std::move(line)](std::string_view format, Args args) {
    std::string out;
    fmt_internal::Format(out, format, args, nullptr);
    line(out);
  });
}

// prefix becomes part of the format, so a literal percent sign in it must be doubled, and a rate
// limiter further down sees it as part of its key.
Logf WithPrefix(Logf logf, std::string prefix) {
  return Logf([logf = std::move(logf), prefix = std::move(prefix)](std::string_view format, Args args) {
    std::string f;
    f.reserve(prefix.size() + format.size());
    f += prefix;
    f += format;
    logf.Call(f, args);
  });
}

// Does not look at the time; call AdvanceTo first to credit what has accrued.
bool tokenBucket::Get() {
  if (remaining > 0) {
    remaining--;
    return true;
  }
  return false;
}

void tokenBucket::AdvanceTo(Time now) {
  if (tick <= Duration(0)) {  // no interval: always full
    remaining = max;
    t = now;
    return;
  }
  const int64_t n = now.Sub(t) / tick;  // truncates toward zero
  // t moves by whole ticks only, so the rest counts toward the next token: with a 10 s tick and 25
  // s elapsed, n is 2 and 5 s carry over.
  t = t.Add(n * tick);
  remaining = std::min(max, remaining + n);
}

namespace {

// Format fragments whose lines are never limited.
constexpr std::string_view kRateFree[] = {
    "magicsock: disco: ", "magicsock: ParseEndpoint:", "magicsock: new contact: ", "SetPrefs: %v",
    "peer keys: %s",      "v%v peers: %v",             "diag: ",
};

struct Limiter {
  struct Entry {
    tokenBucket bucket;
    int64_t n_blocked = 0;
    std::list<std::string>::iterator pos;
  };

  Logf logf;
  Duration refill;
  int burst;
  size_t max_cache;
  std::function<Time()> now;

  Mutex mu;
  std::unordered_map<std::string, Entry> entries HV_GUARDED_BY(mu);
  std::list<std::string> recency HV_GUARDED_BY(mu);  // most recent first

  void Log(std::string_view format, Args args) {
    // Matches anywhere in the format, so a prefix put in front does not hide the fragment.
    for (std::string_view frag : kRateFree) {
      if (format.find(frag) != std::string_view::npos) {
        logf.Call(format, args);
        return;
      }
    }
    bool hit_limit = false;
    {
      MutexLock lk(mu);
      const Time t = now();
      auto it = entries.find(std::string(format));
      if (it != entries.end()) {
        recency.splice(recency.begin(), recency, it->second.pos);
      } else {
        recency.emplace_front(format);
        it = entries.emplace(recency.front(), Entry{tokenBucket(burst, refill, t), 0, recency.begin()}).first;
        // The new entry is at the front and max_cache is at least 1, so the one evicted is another
        // and the iterator in use stays valid. An evicted format that comes back starts with a
        // full bucket.
        if (recency.size() > max_cache) {
          entries.erase(recency.back());
          recency.pop_back();
        }
      }
      Entry& e = it->second;
      e.bucket.AdvanceTo(t);
      // While blocked, n_blocked is one more than the lines dropped. With burst 2, the second line
      // empties the bucket and sets it to 1, two more raise it to 3, and once two tokens are back
      // "2 dropped" is logged and the current line passes. Waiting for two keeps that line from
      // emptying the bucket at once.
      if (e.n_blocked > 0 && e.bucket.remaining >= 2) {
        if (e.n_blocked > 1) logf("[RATELIMIT] format(%q) (%d dropped)", format, e.n_blocked - 1);
        e.n_blocked = 0;
      }
      // While blocked, Get is not reached, so no token is spent and the bucket can refill.
      if (e.n_blocked != 0 || !e.bucket.Get()) {
        e.n_blocked++;
        return;
      }
      if (e.bucket.remaining == 0) {
        e.n_blocked = 1;
        hit_limit = true;
      }
    }
    logf.Call(format, args);
    if (hit_limit) logf("[RATELIMIT] format(%q)", format);
  }
};

}  // namespace

Logf RateLimitedFnWithClock(Logf logf, Duration f, int burst, int max_cache, std::function<Time()> now) {
  if (envknob::String("QV_DEBUG_LOG_RATE") == "all") return logf;
  auto l = std::make_shared<Limiter>();
  l->logf = std::move(logf);
  l->refill = f;
  l->burst = burst;
  l->max_cache = static_cast<size_t>(std::max(max_cache, 1));
  l->now = std::move(now);
  return Logf([l](std::string_view format, Args args) { l->Log(format, args); });
}

}  // namespace halvern::logger

namespace halvern {

void Formatter<logger::asJSONResult>::Format(std::string& out, const logger::asJSONResult& j, const FormatSpec&) {
  // An empty encode function is written as null. A failure goes into the text, since this method
  // has no error to return.
  Result<std::string> r = j.encode ? j.encode() : Result<std::string>(std::string("null"));
  if (r.ok()) {
    out += *r;
  } else {
    out += "%!JSON-ERROR:" + r.error().Message();
  }
}

}  // namespace halvern
