// File: halvern/bridge/desktest/capture_test_util.h
//
// A synthetic capturer on a fake clock whose frames are kept, for tests
// that look at what it encodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/synthetic_capturer.h"
#include "qvtime/fake_clock.h"

namespace halvern::desktest {

// One frame period at 30 frames a second.
inline constexpr Duration kPeriod30 = Duration(std::chrono::seconds(1)) / 30;

struct CapturedFrame {
  std::vector<uint8_t> data;
  std::string meta;
};

struct CaptureBench {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  Mutex mu;
  std::vector<CapturedFrame> frames HV_GUARDED_BY(mu);
  SyntheticCapturer cap{[this](std::span<const uint8_t> f, const std::string& meta) {
                          MutexLock l(mu);
                          frames.push_back({std::vector<uint8_t>(f.begin(), f.end()), meta});
                        },
                        clock};

  std::vector<CapturedFrame> Frames() {
    MutexLock l(mu);
    return frames;
  }
  // Moves the clock one frame period at a time until `n` more frames came.
  bool Produce(size_t n, Duration period) {
    // The capture task arms its ticker after Start returns.
    if (!bridgetest::WaitUntil([&] { return clock->PendingTimers() > 0; })) return false;
    const size_t want = Frames().size() + n;
    for (size_t have = Frames().size(); have < want; have = Frames().size()) {
      clock->Advance(period);
      if (!bridgetest::WaitUntil([&] { return Frames().size() > have; })) return false;
    }
    return true;
  }
};

}  // namespace halvern::desktest
