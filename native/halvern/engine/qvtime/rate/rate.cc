/*
 * Implements the token bucket by computing the refill lazily from the time since the last grant,
 * with no timer.
 */
#include "qvtime/rate/rate.h"

#include <algorithm>
#include <utility>

namespace halvern::rate {

Limiter::Limiter(Limit limit, double burst, std::shared_ptr<qvtime::Clock> clock)
    : limit_(limit), burst_(burst), clock_(std::move(clock)) {}

bool Limiter::AllowN(double n) {
  const Time now = clock_.Now();
  MutexLock lock(mu_);
  // A clock reading behind last_ would give negative elapsed time and take tokens away.
  if (now.Before(last_)) last_ = now;
  const double elapsed = std::chrono::duration<double>(now.Sub(last_)).count();
  // At 0.2 tokens per second, 5 s after an emptying grant leaves exactly 1 - 1 = 0, which is
  // granted.
  const double tokens = std::min(tokens_ + limit_ * elapsed, burst_) - n;
  if (tokens < 0) return false;
  tokens_ = tokens;
  last_ = now;
  return true;
}

}  // namespace halvern::rate
