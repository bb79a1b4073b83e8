// File: types/logger/logger.h
//
// `Logf`: the printf-style log function every engine component receives, and
// the tools built on it: a component prefix (`WithPrefix`), a sink that drops
// everything (`Discard`), structured JSON records (`Logf::JSON`), arguments
// formatted lazily (`ArgWriter`, `AsJSON`) and a per-format rate limiter
// (`RateLimitedFnWithClock`).
//
//   Logf logf = WithPrefix(parent, "magicsock: ");
//   logf("peer %v: %d bytes", key, n);
//
// A `Logf` passes the format and its arguments on unformatted, so wrappers
// can key on the format text; the outermost one (see `FromLines`) formats
// with the runtime's Sprintf. Arguments are only valid during the call.
// Log lines use the markers "[v1] " and "[v2] " for verbose lines,
// "[unexpected]" for states that should not occur and "[RATELIMIT]" for the
// rate limiter's notices. A `Logf` may be called from any task.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/sprintf.h"
#include "base/time.h"
#include "types/logger/json.h"

namespace halvern::logger {

using Args = std::span<const fmt_internal::Arg>;

class Logf {
 public:
  static constexpr std::string_view kTypeName = "logger.Logf";
  using Func = std::function<void(std::string_view format, Args args)>;

  // A null Logf; calling it logs nothing.
  Logf() = default;
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, Logf> && std::is_invocable_v<F&, std::string_view, Args>)
  Logf(F f) : f_(std::move(f)) {}  // NOLINT(implicit)

  template <typename... A>
  void operator()(std::string_view format, const A&... args) const {
    if (!f_) return;
    const std::array<fmt_internal::Arg, sizeof...(A)> a{fmt_internal::MakeArg(args)...};
    f_(format, Args(a));
  }
  // Forwards an already packed call (for wrappers).
  void Call(std::string_view format, Args args) const {
    if (f_) f_(format, args);
  }
  explicit operator bool() const { return static_cast<bool>(f_); }

  // Logs one structured record: "[v", a zero byte, "JSON]", the digit
  // level % 10, then {"<rec_type>":<JSON of v>}. A value that cannot be
  // encoded logs an "[unexpected]" line instead.
  template <typename T>
  void JSON(int level, std::string_view rec_type, const T& v) const;

 private:
  void LogJSONFailure(std::string_view rec_type, std::string (*type_name)(), const Error& err) const;
  Func f_;
};

// A Logf that formats each line and hands it to `line` (without a newline).
Logf FromLines(std::function<void(std::string_view line)> line);

// Logs through logf with prefix put in front of the format (so a "%" in the
// prefix acts as a verb); arguments pass unchanged.
Logf WithPrefix(Logf logf, std::string prefix);

// The process's standard log: a local timestamp, the line, to standard error.
void StdLog(std::string_view line);

// Does nothing.
inline const Logf Discard = Logf([](std::string_view, Args) {});

// An argument formatted by running fn with the line being built.
struct ArgWriter {
  std::function<void(std::string& w)> fn;
};

// An argument formatted as its value's JSON text ("%!JSON-ERROR:<error>" when
// the value cannot be encoded); encoded only if the line is formatted.
struct asJSONResult {
  std::function<Result<std::string>()> encode;
};

template <typename T>
asJSONResult AsJSON(T v) {
  return asJSONResult{[v = std::move(v)] { return json_internal::Marshal(v); }};
}

// A token bucket that refills one token per `tick`, counted from `t`.
struct tokenBucket {
  int64_t remaining = 0;
  int64_t max = 0;
  Duration tick{0};
  Time t;

  tokenBucket(int64_t burst, Duration tick, Time now) : remaining(burst), max(burst), tick(tick), t(now) {}
  // Takes a token; false when none is left.
  bool Get();
  // Adds the whole ticks since t (fewer when now is earlier), up to max.
  void AdvanceTo(Time now);
};

// Limits each format text to `burst` lines, refilled one per `f`, tracking at
// most `max_cache` formats (the least recently used is forgotten). The line
// that empties a bucket is followed by "[RATELIMIT] format(%q)"; later lines
// are dropped until two tokens are back, when "[RATELIMIT] format(%q) (%d
// dropped)" reports the dropped count. Formats holding one of the rate-free
// fragments are never limited. With "QV_DEBUG_LOG_RATE" set to "all" when
// wrapping, logf is returned unchanged. logf must not call back into the
// returned limiter (the dropped-count notice is logged under its lock).
Logf RateLimitedFnWithClock(Logf logf, Duration f, int burst, int max_cache, std::function<Time()> now);

// ---- implementation ----

template <typename T>
void Logf::JSON(int level, std::string_view rec_type, const T& v) const {
  std::string rec = "{";
  json_internal::AppendString(rec, rec_type);
  rec += ':';
  if (Error err = json_internal::Append(rec, v)) {
    LogJSONFailure(rec_type, &TypeName<T>, err);
    return;
  }
  rec += '}';
  (*this)(std::string_view("[v\0JSON]%d%s", 12), level % 10, rec);
}

}  // namespace halvern::logger

namespace halvern {

template <>
struct Formatter<logger::ArgWriter> {
  static void Format(std::string& out, const logger::ArgWriter& w, const FormatSpec&) {
    if (w.fn) w.fn(out);
  }
};

template <>
struct Formatter<logger::asJSONResult> {
  static void Format(std::string& out, const logger::asJSONResult& j, const FormatSpec&);
};

}  // namespace halvern
