// File: runtime/serial/serial_queue.h
//
// `SerialQueue`: one thread of its own that runs tasks one at a time in the
// order they were queued. Delayed tasks wait on the clock it is given, so a
// test moves them with a fake clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/serial/timer_set.h"

namespace halvern {

class SerialQueue {
 public:
  // label names the thread (its first 15 bytes, as the system keeps them).
  SerialQueue(std::string label, std::shared_ptr<qvtime::Clock> clock);
  // Runs what is queued, then ends the thread; delayed tasks not yet due are
  // dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Async(std::function<void()> fn);
  // Queues fn once d has passed; tasks due at the same time keep their order.
  void AsyncAfter(Duration d, std::function<void()> fn);
  // Whether the caller runs on this queue's thread.
  bool IsCurrent() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
  const std::shared_ptr<qvtime::Clock> clock_;
  TimerSet timers_;
};

}  // namespace halvern
