/*
 * Keeps each timer's controller in a map until it fires or the set is destroyed, with a mutex
 * ordering the callback against After.
 */
#include "runtime/serial/timer_set.h"

#include <utility>

namespace halvern {

TimerSet::~TimerSet() {
  std::map<uint64_t, std::shared_ptr<qvtime::TimerController>> armed;
  {
    MutexLock l(state_->mu);
    armed.swap(state_->armed);
  }
  for (auto& [id, ctl] : armed) ctl->Stop();
}

void TimerSet::After(qvtime::Clock& clock, Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    MutexLock l(state_->mu);
    id = ++state_->next;
  }
  std::weak_ptr<State> weak = state_;
  auto ctl = clock.AfterFunc(d, [weak, id, fn = std::move(fn)] {
    auto s = weak.lock();
    if (!s) return;
    {
      MutexLock l(s->mu);
      // No entry means the timer beat After to the lock; the note stops After from storing a spent
      // controller.
      if (s->armed.erase(id) == 0) s->fired_early.insert(id);
    }
    fn();
  });
  MutexLock l(state_->mu);
  if (state_->fired_early.erase(id) == 0) state_->armed.emplace(id, std::move(ctl));
}

}  // namespace halvern
