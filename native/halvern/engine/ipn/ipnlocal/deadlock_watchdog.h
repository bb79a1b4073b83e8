// File: ipn/ipnlocal/deadlock_watchdog.h
//
// The backend's deadlock watchdog: entry points that may block begin a
// check; checks in flight for 5 s start a probe of every engine lock, and a
// probe that has not come back 30 s later reports the stacks of all tasks.
// Inside the app a stuck lock raises a warning instead of ending the process
// (which would end the user's sessions too); the knob QV_DEBUG_DEADLOCK_FATAL
// restores the fatal ending for test harnesses.
//
// Thread safety. Any method may be called from any task. timerMu_ guards
// the two timers and is held across a whole probe, so it sits above every
// lock the probe takes, the backend's mu_ included: it is never taken with
// mu_ held. Ending a check only tries it, so a check may end anywhere.
//
// Lifetime. Held by the backend through std::shared_ptr; the timers and
// the checks' guards hold it weakly. Its Host's functions hold the backend
// weakly and do nothing once it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "ipn/localapi/backend.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace halvern::ipnlocal {

class deadlockWatchdog final : public std::enable_shared_from_this<deadlockWatchdog> {
 public:
  struct Host {
    logger::Logf logf;
    std::shared_ptr<qvtime::Clock> clock;
    // Runs fn on a tracked task of the backend; fn blocks on the locks.
    std::function<void(std::function<void()>)> go;
    // Takes and releases every engine lock in turn.
    std::function<void()> probeLocks;
    // Raises (true) or clears the stalled warning.
    std::function<void(bool)> setStalled;
  };

  explicit deadlockWatchdog(Host host) : host_(std::move(host)) {}

  // Begins a check; it ends when the returned guard goes.
  localapi::DeadlockCheckDone Check();
  // Ends one check begun by Check.
  void Done();
  // One probe: arms the report, takes every lock, disarms the report.
  void RunProbe() HV_EXCLUDES(timerMu_);

  bool Probing() const { return probing_.load(); }
  int64_t ChecksInFlight() const { return checksInFlight_.load(); }
  bool ReportTimerArmed() HV_EXCLUDES(timerMu_);

 private:
  void report();

  const Host host_;
  std::atomic<int64_t> checksInFlight_{0};
  std::atomic<int64_t> lastCheckUnix_{0};
  Mutex timerMu_;
  std::shared_ptr<qvtime::TimerController> probeTimer_ HV_GUARDED_BY(timerMu_);
  std::shared_ptr<qvtime::TimerController> reportTimer_ HV_GUARDED_BY(timerMu_);
  // Set by the report, cleared by the probe that finally completes.
  std::atomic<bool> reported_{false};
  std::atomic<bool> probing_{false};
};

}  // namespace halvern::ipnlocal
