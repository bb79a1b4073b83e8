// File: runtime/serial/timer_set.h
//
// `TimerSet`: delayed tasks on a clock, kept armed until they fire. A clock's
// timer lives only as long as its controller, so a queue that hands out
// fire-and-forget delays keeps the controllers here; destroying the set
// drops the tasks that have not fired.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/mutex.h"
#include "base/time.h"
#include "qvtime/clock.h"

namespace halvern {

class TimerSet {
 public:
  TimerSet() : state_(std::make_shared<State>()) {}
  ~TimerSet();
  TimerSet(const TimerSet&) = delete;
  TimerSet& operator=(const TimerSet&) = delete;

  // Runs fn on the clock's timer thread once d has passed, unless the set
  // is gone by then.
  void After(qvtime::Clock& clock, Duration d, std::function<void()> fn);

 private:
  struct State {
    Mutex mu;
    uint64_t next HV_GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<qvtime::TimerController>> armed HV_GUARDED_BY(mu);
    // Fired before After could record them (a timer may fire at once).
    std::set<uint64_t> fired_early HV_GUARDED_BY(mu);
  };
  const std::shared_ptr<State> state_;
};

}  // namespace halvern
