/*
 * Keeps timers ordered by due time, then id, and runs them inside the call that advances the time.
 */
#include "app/util/fake_ui_clock.h"

#include <algorithm>

namespace velmora::util {

UiClock::TimerId FakeUiClock::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  const TimerId id = next_id_++;
  timers_.emplace(std::make_pair(now_ + std::max(delay, std::chrono::milliseconds(0)), id), std::move(fn));
  return id;
}

void FakeUiClock::Cancel(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void FakeUiClock::Advance(std::chrono::milliseconds by) {
  const std::chrono::milliseconds until = now_ + by;
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    // Taken out of the map before it runs, so the callback may start or cancel timers; cancelling
    // its own id finds nothing.
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    node.mapped()();
  }
  now_ = until;
}

}  // namespace velmora::util
