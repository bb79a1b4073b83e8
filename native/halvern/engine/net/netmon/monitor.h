// File: net/netmon/monitor.h
//
// `Monitor` watches the network: it takes a snapshot when the kernel reports
// something that may matter (at most one a second), compares it with the
// last one and publishes each change on the event bus as client "netmon"
// and to its change callbacks. A 15-second poll of the wall clock notices
// sleeps and reports them as changes.
//
// Tasks: the pump (blocked in the netlink read), the debounce task (the only
// one that takes snapshots and publishes, so changes keep their order), the
// wall-clock timer and one short task per callback and change. `mu` guards
// the snapshot and bookkeeping; nothing is published or called back with it
// held, so a slow subscriber never stalls `InterfaceState`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "net/netmon/change_delta.h"
#include "net/netmon/route_monitor.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"

namespace halvern::netmon {

using ChangeFunc = std::function<void(const ChangeDelta&)>;

// What a monitor is built from; tests replace the clock, the OS side and
// the snapshot source.
struct MonitorOptions {
  std::shared_ptr<qvtime::Clock> clock;  // absent: the system clock
  std::function<Result<std::unique_ptr<OSMonitor>>(logger::Logf)> open_os_monitor;  // absent: rtnetlink
  std::function<Result<StatePtr>()> get_state;                                      // absent: GetState
  std::function<HomeRouter()> home_router;  // absent: LikelyHomeRouterIP
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // Opens the OS monitor and takes the first snapshot; does not watch yet.
  static Result<std::shared_ptr<Monitor>> New(const std::shared_ptr<eventbus::Bus>& bus, logger::Logf logf,
                                              MonitorOptions opts = {});
  // One snapshot taken now (none when that failed); never watches.
  static std::shared_ptr<Monitor> NewStatic();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void Start() HV_EXCLUDES(mu_);
  // Stops watching, waits for the tasks and closes the bus client.
  Error Close() HV_EXCLUDES(mu_);

  StatePtr InterfaceState() HV_EXCLUDES(mu_);
  void ProbeLocks() HV_EXCLUDES(mu_);
  // Each later change reaches f on a task of its own.
  std::function<void()> RegisterChangeCallback(ChangeFunc f) HV_EXCLUDES(mu_);
  HomeRouter GatewayAndSelfIP() HV_EXCLUDES(mu_);
  Result<bool> HasCGNATInterface();

  // A check whose result is published even when nothing changed.
  void InjectEvent();
  // An ordinary check. Both are dropped while one is already waiting.
  void Poll();

  // The monitor's own client on the bus ("netmon"); absent when static.
  std::shared_ptr<eventbus::Client> BusClient() const { return client_; }

 private:
  Monitor() = default;
  void Pump();
  void Debounce();
  void HandlePotentialChange(StatePtr state, bool forced) HV_EXCLUDES(mu_);
  bool CheckWallTimeAdvanceLocked() HV_REQUIRES(mu_);
  void PollWallTime() HV_EXCLUDES(mu_);

  logger::Logf logf_;
  std::shared_ptr<qvtime::Clock> clock_;
  MonitorOptions opts_;
  std::shared_ptr<eventbus::Client> client_;
  std::shared_ptr<eventbus::Publisher<ChangeDelta>> changed_;
  std::unique_ptr<OSMonitor> om_;
  Chan<bool> change_{1};
  DoneChan stop_{0};
  bool static_ = false;

  Mutex mu_;
  std::map<uint64_t, ChangeFunc> cbs_ HV_GUARDED_BY(mu_);
  uint64_t next_cb_ HV_GUARDED_BY(mu_) = 0;
  StatePtr if_state_ HV_GUARDED_BY(mu_);
  bool gw_valid_ HV_GUARDED_BY(mu_) = false;
  netip::Addr gw_ HV_GUARDED_BY(mu_);
  netip::Addr gw_self_ HV_GUARDED_BY(mu_);
  bool started_ HV_GUARDED_BY(mu_) = false;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::shared_ptr<qvtime::TimerController> wall_timer_ HV_GUARDED_BY(mu_);
  Time last_wall_ HV_GUARDED_BY(mu_);
  Duration jump_duration_ HV_GUARDED_BY(mu_){0};
  Task pump_, debounce_;
};

// A log function that passes each format text at most once per 300
// seconds, and again at once after a change that asks for a rebind.
logger::Logf LinkChangeLogLimiter(const Context& ctx, logger::Logf logf, const std::shared_ptr<Monitor>& mon);

}  // namespace halvern::netmon
