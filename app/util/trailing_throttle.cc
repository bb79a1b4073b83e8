/*
 * Keeps at most one pending clock timer, whose callback captures the throttle, so the destructor
 * has to cancel it.
 */
#include "app/util/trailing_throttle.h"

#include <algorithm>

namespace velmora::util {

TrailingThrottle::~TrailingThrottle() {
  if (timer_ != 0) clock_.Cancel(timer_);
}

void TrailingThrottle::Poke() {
  if (timer_ != 0) return;
  std::chrono::milliseconds delay(0);
  if (last_run_) delay = std::max(delay, *last_run_ + interval_ - clock_.Now());
  timer_ = clock_.After(delay, [this] {
    // Cleared before the action, so that a poke made inside it schedules another run instead of
    // being dropped.
    timer_ = 0;
    last_run_ = clock_.Now();
    action_();
  });
}

}  // namespace velmora::util
