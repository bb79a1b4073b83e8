// File: qvtime/rate/rate.h
//
// `Limiter`: a token bucket that refills at `limit` tokens per second up to
// `burst`. A fresh limiter holds a full bucket. Time comes from a
// `qvtime::Clock` (the system clock unless one is given), so tests drive it
// with a FakeClock. Safe for concurrent use; each limiter has its own lock.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "base/time.h"
#include "qvtime/clock.h"

namespace halvern::rate {

// Tokens added per second.
using Limit = double;

class Limiter {
 public:
  Limiter(Limit limit, double burst, std::shared_ptr<qvtime::Clock> clock = nullptr);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether an event may happen now; takes one token when it may. A refusal
  // changes nothing, so the refill keeps counting from the last grant.
  bool Allow() { return AllowN(1); }
  // Like Allow for n tokens at once.
  bool AllowN(double n);

 private:
  const Limit limit_;
  const double burst_;
  qvtime::DefaultClock clock_;

  Mutex mu_;
  double tokens_ HV_GUARDED_BY(mu_) = 0;
  // Time of the last grant; the zero time makes the first Allow find a full
  // bucket.
  Time last_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::rate
