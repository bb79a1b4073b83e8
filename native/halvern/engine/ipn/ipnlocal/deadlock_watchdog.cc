#include "ipn/ipnlocal/deadlock_watchdog.h"

#include "base/check.h"
#include "envknob/envknob.h"
#include "runtime/stackdump/stackdump.h"

namespace halvern::ipnlocal {

namespace {

constexpr Duration kDeadlockProbeDelay = 5 * kSecond;
constexpr Duration kDeadlockReportDelay = 30 * kSecond;

const std::function<bool()>& deadlockFatalKnob() {
  static const std::function<bool()> k = envknob::RegisterBool("QV_DEBUG_DEADLOCK_FATAL");
  return k;
}

}  // namespace

localapi::DeadlockCheckDone deadlockWatchdog::Check() {
  const std::weak_ptr<deadlockWatchdog> w = weak_from_this();
  auto done = localapi::DeadlockCheckDone([w] {
    if (auto d = w.lock()) d->Done();
  });
  if (checksInFlight_.fetch_add(1) != 0) return done;
  // Armed at most once per clock second, by the check that started the
  // count.
  const int64_t now = host_.clock->Now().Unix();
  int64_t last = lastCheckUnix_.load();
  if (now != last && lastCheckUnix_.compare_exchange_strong(last, now)) {
    MutexLock l(timerMu_);
    if (probeTimer_) {
      probeTimer_->Reset(kDeadlockProbeDelay);
    } else {
      // The probe blocks on the locks it probes: a task of its own, so the
      // clock's task stays free to fire the report.
      probeTimer_ = host_.clock->AfterFunc(kDeadlockProbeDelay, [w] {
        if (auto d = w.lock()) d->host_.go([d] { d->RunProbe(); });
      });
    }
  }
  return done;
}

void deadlockWatchdog::Done() {
  const int64_t left = checksInFlight_.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) Fatal("ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
  // Whoever holds the timer lock is a probe that already fired or a new
  // check arming it again: either way there is nothing to stop, and waiting
  // for a stuck probe would stall this caller too.
  if (!timerMu_.try_lock()) return;
  if (probeTimer_) probeTimer_->Stop();
  timerMu_.unlock();
}

void deadlockWatchdog::RunProbe() {
  MutexLock l(timerMu_);
  if (checksInFlight_.load() <= 0) return;
  if (reportTimer_) {
    reportTimer_->Reset(kDeadlockReportDelay);
  } else {
    const std::weak_ptr<deadlockWatchdog> w = weak_from_this();
    reportTimer_ = host_.clock->AfterFunc(kDeadlockReportDelay, [w] {
      if (auto d = w.lock()) d->report();
    });
  }
  const Time start = host_.clock->Now();
  probing_.store(true);
  host_.probeLocks();
  probing_.store(false);
  reportTimer_->Stop();
  if (reported_.exchange(false)) {
    host_.logf("ipnlocal: watchdog: recovered after %v", host_.clock->Since(start));
    host_.setStalled(false);
  }
}

bool deadlockWatchdog::ReportTimerArmed() {
  MutexLock l(timerMu_);
  return reportTimer_ != nullptr;
}

void deadlockWatchdog::report() {
  // A probe that completed as the timer fired has nothing to report.
  if (!probing_.load()) return;
  const logger::Logf logf = host_.logf ? host_.logf : logger::FromLines(logger::StdLog);
  logf("ipnlocal: watchdog: a lock has been held for 35s; stacks of all tasks follow");
  logf("%s", stackdump::AllThreads());
  if (deadlockFatalKnob()()) {
    logf("ipnlocal: watchdog timeout");
    Fatal("ipnlocal: watchdog timeout");
  }
  reported_.store(true);
  host_.setStalled(true);
}

}  // namespace halvern::ipnlocal
