// File: app/util/trailing_throttle.h
//
// `TrailingThrottle`: runs an action at most once per interval, and always
// once more after the last poke. A poke while a run is scheduled does
// nothing; otherwise the run is scheduled one interval after the previous
// run, or on the next turn of the event loop when that time has passed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "app/util/ui_clock.h"

namespace velmora::util {

class TrailingThrottle {
 public:
  TrailingThrottle(UiClock& clock, std::chrono::milliseconds interval, std::function<void()> action)
      : clock_(clock), interval_(interval), action_(std::move(action)) {}
  ~TrailingThrottle();
  TrailingThrottle(const TrailingThrottle&) = delete;
  TrailingThrottle& operator=(const TrailingThrottle&) = delete;

  void Poke();

  bool scheduled() const { return timer_ != 0; }

 private:
  UiClock& clock_;
  const std::chrono::milliseconds interval_;
  std::function<void()> action_;
  std::optional<std::chrono::milliseconds> last_run_;
  UiClock::TimerId timer_ = 0;
};

}  // namespace velmora::util
