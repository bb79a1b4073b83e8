// The deadlock watchdog: entry points that may block begin a check; checks
// in flight for 5 s start a probe of every engine lock, and a probe that has
// not come back 30 s later reports the stacks of all tasks. Inside the app
// a stuck lock raises a warning instead of ending the process (which would
// end the user's sessions too); the knob QV_DEBUG_DEADLOCK_FATAL restores
// the fatal ending for test harnesses.
#include "envknob/envknob.h"
#include "health/health.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/dns/manager.h"
#include "net/netmon/monitor.h"
#include "net/qvtun/wrapper.h"
#include "qvd/system.h"
#include "runtime/stackdump/stackdump.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

constexpr Duration kDeadlockProbeDelay = 5 * kSecond;
constexpr Duration kDeadlockReportDelay = 30 * kSecond;

const health::Warnable* backendStalledWarnable() {
  static const health::Warnable* w = health::Register({
      .Code = "backend-stalled",
      .Title = "Mesh engine stalled",
      .Text = health::StaticMessage("The mesh engine has been stuck for over 30 seconds."),
      .Severity = "high",
  });
  return w;
}

const std::function<bool()>& deadlockFatalKnob() {
  static const std::function<bool()> k = envknob::RegisterBool("QV_DEBUG_DEADLOCK_FATAL");
  return k;
}

// Registered at package start, like the other warnings.
[[maybe_unused]] const health::Warnable* const kBackendStalledAtStart = backendStalledWarnable();

}  // namespace

localapi::DeadlockCheckDone LocalBackend::CheckDeadlocks() {
  const auto w = weak_from_this();
  auto done = localapi::DeadlockCheckDone([w] {
    if (auto b = w.lock()) b->doneDeadlockCheck();
  });
  if (deadlockChecksInFlight_.fetch_add(1) != 0) return done;
  // Armed at most once per clock second, by the check that started the
  // count.
  const int64_t now = clock_->Now().Unix();
  int64_t last = lastDeadlockCheckUnix_.load();
  if (now != last && lastDeadlockCheckUnix_.compare_exchange_strong(last, now)) {
    MutexLock l(deadlockTimerMu_);
    if (deadlockProbeTimer_) {
      deadlockProbeTimer_->Reset(kDeadlockProbeDelay);
    } else {
      // The probe blocks on the locks it probes: a task of its own, so the
      // clock's task stays free to fire the report.
      deadlockProbeTimer_ = clock_->AfterFunc(kDeadlockProbeDelay, [w] {
        if (auto b = w.lock()) b->goTracked([](LocalBackend& lb) { lb.runDeadlockProbe(); });
      });
    }
  }
  return done;
}

void LocalBackend::doneDeadlockCheck() {
  const int64_t left = deadlockChecksInFlight_.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) Fatal("ipnlocal: doneDeadlockCheck called without matching CheckDeadlocks");
  // Whoever holds the timer lock is a probe that already fired or a new
  // check arming it again: either way there is nothing to stop, and waiting
  // for a stuck probe would stall this caller too.
  if (!deadlockTimerMu_.try_lock()) return;
  if (deadlockProbeTimer_) deadlockProbeTimer_->Stop();
  deadlockTimerMu_.unlock();
}

void LocalBackend::runDeadlockProbe() {
  MutexLock l(deadlockTimerMu_);
  if (deadlockChecksInFlight_.load() <= 0) return;
  const auto w = weak_from_this();
  if (deadlockTimer_) {
    deadlockTimer_->Reset(kDeadlockReportDelay);
  } else {
    deadlockTimer_ = clock_->AfterFunc(kDeadlockReportDelay, [w] {
      if (auto b = w.lock()) b->reportDeadlock();
    });
  }
  const Time start = clock_->Now();
  deadlockProbing_.store(true);
  probeLocks();
  deadlockProbing_.store(false);
  deadlockTimer_->Stop();
  if (deadlockReported_.exchange(false)) {
    logf_("ipnlocal: watchdog: recovered after %v", clock_->Since(start));
    health_.SetHealthy(backendStalledWarnable());
  }
}

void LocalBackend::probeLocalBackendLock() { MutexLock l(mu_); }

void LocalBackend::probeLocks() {
  probeLocalBackendLock();
  if (sys_ == nullptr) return;
  if (auto [bus, ok] = sys_->Bus.GetOK(); ok && bus) bus->ProbeLocks();
  if (auto [d, ok] = sys_->Dialer.GetOK(); ok && d) d->ProbeLocks();
  if (auto [dns, ok] = sys_->DNSManager.GetOK(); ok && dns) dns->ProbeLocks();
  if (auto [e, ok] = sys_->Engine.GetOK(); ok && e) e->ProbeLocks();
  if (auto [mon, ok] = sys_->NetMon.GetOK(); ok && mon) mon->ProbeLocks();
  if (auto [magic, ok] = sys_->MagicSock.GetOK(); ok && magic) magic->ProbeLocks();
  if (auto [tun, ok] = sys_->Tun.GetOK(); ok && tun) tun->ProbeLocks();
  if (auto [ht, ok] = sys_->HealthTracker.GetOK(); ok) ht.ProbeLocks();
}

void LocalBackend::reportDeadlock() {
  // A probe that completed as the timer fired has nothing to report.
  if (!deadlockProbing_.load()) return;
  const logger::Logf logf = logf_ ? logf_ : logger::FromLines(logger::StdLog);
  logf("ipnlocal: watchdog: a lock has been held for 35s; stacks of all tasks follow");
  logf("%s", stackdump::AllThreads());
  if (deadlockFatalKnob()()) {
    logf("ipnlocal: watchdog timeout");
    Fatal("ipnlocal: watchdog timeout");
  }
  deadlockReported_.store(true);
  health_.SetUnhealthy(backendStalledWarnable(), {});
}

}  // namespace halvern::ipnlocal
