// The backend's side of the deadlock watchdog (deadlock_watchdog.h): its
// host, the lock probe and the stalled warning.
#include "health/health.h"
#include "ipn/ipnlocal/deadlock_watchdog.h"
#include "ipn/ipnlocal/local_backend.h"
#include "net/dns/manager.h"
#include "net/netmon/monitor.h"
#include "net/qvtun/wrapper.h"
#include "qvd/system.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// The function-local static makes registration happen once, on the first call; later callers, the
// stalled callback among them, get the same pointer.
const health::Warnable* backendStalledWarnable() {
  static const health::Warnable* w = health::Register({
      .Code = "backend-stalled",
      .Title = "Mesh engine stalled",
      .Text = health::StaticMessage("The mesh engine has been stuck for over 30 seconds."),
      .Severity = "high",
  });
  return w;
}

// Registered at package start, like the other warnings.
[[maybe_unused]] const health::Warnable* const kBackendStalledAtStart = backendStalledWarnable();

}  // namespace

std::shared_ptr<deadlockWatchdog> LocalBackend::newDeadlockWatchdog() {
  // weak_from_this needs the backend to be owned by a shared_ptr already. Called from its
  // constructor, it would give an empty pointer and every callback below would do nothing.
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  deadlockWatchdog::Host host;
  host.logf = logf_;
  host.clock = clock_;
  host.go = [w](std::function<void()> fn) {
    // If the backend is gone, fn is dropped without being run.
    if (auto b = w.lock()) b->goTracked([fn = std::move(fn)](LocalBackend&) { fn(); });
  };
  host.probeLocks = [w] {
    if (auto b = w.lock()) b->probeLocks();
  };
  host.setStalled = [w](bool stalled) {
    auto b = w.lock();
    if (!b) return;
    if (stalled) {
      b->health_.SetUnhealthy(backendStalledWarnable(), {});
    } else {
      b->health_.SetHealthy(backendStalledWarnable());
    }
  };
  return std::make_shared<deadlockWatchdog>(std::move(host));
}

localapi::DeadlockCheckDone LocalBackend::CheckDeadlocks() { return deadlock_->Check(); }

// The guard is released on return, so coming back at all shows that mu_ could be taken.
void LocalBackend::probeLocalBackendLock() { MutexLock l(mu_); }

// The probes run one after another on the calling task, so the first stuck lock stops the sequence
// and the locks after it are not tried. mu_ is tried first and is free again before the subsystems
// are probed. Subsystems not set are skipped.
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

}  // namespace halvern::ipnlocal
