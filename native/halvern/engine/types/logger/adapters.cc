/*
 * Wraps a Logf in a closure over a shared state object, so copies of the returned Logf act on the
 * same state. One wrapper compares the formatted text with the last line let through; the other
 * spends tokens from a bucket and waits on the clock when none is left. Both pass on the original
 * format and arguments, not finished text.
 */
#include "types/logger/adapters.h"

#include <cstdio>
#include <string>

#include "base/mutex.h"
#include "runtime/chan.h"

namespace halvern::logger {
namespace {

struct OnChange {
  Logf logf;
  Duration window;
  std::function<Time()> now;

  Mutex mu;
  std::string last HV_GUARDED_BY(mu);
  Time last_logged HV_GUARDED_BY(mu);

  void Log(std::string_view format, Args args) {
    std::string text;
    fmt_internal::Format(text, format, args, nullptr);
    {
      MutexLock lk(mu);
      const Time t = now();
      // A dropped line leaves last_logged alone, so steady repeats still come through once per
      // window.
      if (text == last && t.Sub(last_logged) < window) return;
      last = text;
      last_logged = t;
    }
    logf.Call(format, args);
  }
};

struct Slow {
  Context ctx;
  Logf logf;
  Duration interval;
  std::shared_ptr<qvtime::Clock> clock;

  Mutex mu;
  tokenBucket bucket HV_GUARDED_BY(mu);

  // bucket reads the member clock, as clk has been moved from by then; this relies on clock being
  // declared before bucket.
  Slow(Context c, Logf l, Duration iv, int burst, std::shared_ptr<qvtime::Clock> clk)
      : ctx(std::move(c)), logf(std::move(l)), interval(iv), clock(std::move(clk)), bucket(burst, iv, clock->Now()) {}

  void Log(std::string_view format, Args args) {
    if (ctx.IsDone()) return;
    // Held for the whole call, wait included: later callers queue behind.
    MutexLock lk(mu);
    bucket.AdvanceTo(clock->Now());
    if (bucket.Get()) {
      logf.Call(format, args);
      return;
    }
    // Two intervals bring two tokens if burst allows, one for this line and one for the next: at
    // 20 ms per interval the wait is 40 ms.
    qvtime::Timer timer = clock->NewTimer(2 * interval);
    Time fired;
    if (Select(Recv(timer.C, &fired), Recv(ctx.Done())) == 1) {
      timer.ctl->Stop();
      return;
    }
    bucket.AdvanceTo(fired);
    if (!bucket.Get()) {
      std::fputs("[unexpected] error rate-limiting in SlowLoggerWithClock\n", stderr);
      return;
    }
    logf.Call(format, args);
  }
};

}  // namespace

Logf LogOnChange(Logf logf, Duration window, std::function<Time()> now) {
  auto s = std::make_shared<OnChange>();
  s->logf = std::move(logf);
  s->window = window;
  s->now = std::move(now);
  {
    MutexLock lk(s->mu);
    s->last_logged = s->now();
  }
  return Logf([s](std::string_view format, Args args) { s->Log(format, args); });
}

Logf SlowLoggerWithClock(Context ctx, Logf logf, Duration interval, int burst, std::shared_ptr<qvtime::Clock> clock) {
  auto s = std::make_shared<Slow>(std::move(ctx), std::move(logf), interval, burst, std::move(clock));
  return Logf([s](std::string_view format, Args args) { s->Log(format, args); });
}

}  // namespace halvern::logger
