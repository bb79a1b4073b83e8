// File: halvern/bridge/desktest/clock_driver.h
//
// `ClockDriver`: moves a fake clock along with real time (one millisecond
// per millisecond, from its own thread) for tests where a bridge's timers
// must run as on a real clock while the test bed's network carries real
// traffic: playout sleeps, hand-off waits, once-a-second steps, recovery
// spacing. Keep it alive until the tasks that wait on the clock have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "qvtime/fake_clock.h"

namespace halvern::desktest {

class ClockDriver {
 public:
  explicit ClockDriver(std::shared_ptr<qvtime::FakeClock> c) : clock_(std::move(c)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock_->Advance(std::chrono::milliseconds(1));
      }
    });
  }
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

 private:
  std::shared_ptr<qvtime::FakeClock> clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace halvern::desktest
