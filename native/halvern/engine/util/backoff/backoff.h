// File: util/backoff/backoff.h
//
// Paces a retry loop: after a failure, `BackOff` sleeps for a randomised time
// that grows with the number of failures in a row (n*n*10ms, capped, times a
// factor in [0.5, 1.5)); a success resets the count. A `Backoff` belongs to
// one loop and is used by one task.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::backoff {

class Backoff {
 public:
  Backoff(std::string name, logger::Logf logf, Duration max_backoff);

  // No error: resets the count and returns at once. With an error: unless ctx
  // has already ended (then the count is left alone), counts the failure and
  // waits on Clock until the wait passes or ctx ends, logging
  // "<name>: [v1] backoff: <n> msec" when the wait is at least LogLongerThan.
  void BackOff(const Context& ctx, const Error& err);
  void Reset() { n_ = 0; }

  // The clock that makes the timers; tests replace it.
  std::shared_ptr<qvtime::Clock> Clock;
  // Waits at least this long are logged; zero logs every wait.
  Duration LogLongerThan{0};

 private:
  int64_t n_ = 0;
  Duration max_backoff_;
  std::string name_;
  logger::Logf logf_;
};

// The wait after the n-th failure in a row: a random 0.5 to 1.5 times
// min(n*n*10ms, max_backoff). For loops that gate rather than sleep.
Duration Wait(int64_t failures, Duration max_backoff);

std::shared_ptr<Backoff> NewBackoff(std::string name, logger::Logf logf, Duration max_backoff);

}  // namespace halvern::backoff
