// File: app/util/fake_ui_clock.h
//
// A UiClock for tests: time stands still until Advance moves it, and the
// timers due by then run in the order of their due times (then of their
// creation), each with Now() at its due time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "app/util/ui_clock.h"

namespace velmora::util {

class FakeUiClock final : public UiClock {
 public:
  std::chrono::milliseconds Now() const override { return now_; }
  TimerId After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Cancel(TimerId id) override;

  // Moves time forward by `by`, running the timers that fall due (also those
  // that running timers start within that span).
  void Advance(std::chrono::milliseconds by);
  size_t pending_timers() const { return timers_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  std::multimap<std::pair<std::chrono::milliseconds, TimerId>, std::function<void()>> timers_;
  TimerId next_id_ = 1;
};

}  // namespace velmora::util
