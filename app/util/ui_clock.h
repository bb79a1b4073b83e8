// File: app/util/ui_clock.h
//
// `UiClock`: the GUI thread's time and one-shot timers, so that code with
// delays (time limits, throttles) runs in tests on `FakeUiClock` without
// waiting. `QtUiClock` is the real one, over QTimer. Timers run on the GUI
// thread from its event loop; a clock cancels its timers when destroyed.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace velmora::util {

class UiClock {
 public:
  using TimerId = uint64_t;

  virtual ~UiClock() = default;

  // Monotonic time; only differences mean anything.
  virtual std::chrono::milliseconds Now() const = 0;
  // Runs fn once, `delay` from now. Ids are never 0.
  virtual TimerId After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Stops a timer that has not run; unknown or finished ids are ignored.
  virtual void Cancel(TimerId id) = 0;
};

class QtUiClock final : public UiClock {
 public:
  std::chrono::milliseconds Now() const override;
  TimerId After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Cancel(TimerId id) override;

 private:
  QObject timers_;  // parent of the running QTimers
  std::map<TimerId, QObject*> running_;
  TimerId next_id_ = 1;
};

}  // namespace velmora::util
