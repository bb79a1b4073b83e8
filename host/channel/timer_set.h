// File: host/channel/timer_set.h
//
// `TimerSet`: delayed tasks on a clock, kept armed until they fire. A clock's
// timer lives only as long as its controller, so a queue that hands out
// fire-and-forget delays keeps the controllers here; destroying the set
// drops the tasks that have not fired.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "base/mutex.h"
#include "host/channel/main_queue.h"
#include "qvtime/clock.h"

namespace velmora::channel {

class TimerSet {
 public:
  TimerSet() : state_(std::make_shared<State>()) {}
  ~TimerSet();
  TimerSet(const TimerSet&) = delete;
  TimerSet& operator=(const TimerSet&) = delete;

  // Runs fn on the clock's timer thread once d has passed, unless the set
  // is gone by then.
  void After(halvern::qvtime::Clock& clock, Duration d, Task fn);

 private:
  struct State {
    halvern::Mutex mu;
    uint64_t next HV_GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<halvern::qvtime::TimerController>> armed HV_GUARDED_BY(mu);
    // Fired before After could record them (a timer may fire at once).
    std::set<uint64_t> fired_early HV_GUARDED_BY(mu);
  };
  const std::shared_ptr<State> state_;
};

}  // namespace velmora::channel
