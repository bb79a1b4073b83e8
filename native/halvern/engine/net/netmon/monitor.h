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
// wall-clock timer and one delivery task that calls the change callbacks,
// one change after another in order (started when a change comes and ended
// when idle). `mu` guards the snapshot and bookkeeping; nothing is published
// or called back with it held, so a slow subscriber never stalls
// `InterfaceState`; a slow callback does hold back the later calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "net/netmon/change_delta.h"
#include "net/netmon/route_monitor.h"
#include "qvtime/clock.h"
#include "runtime/callback_pool.h"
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
  // Stops watching, waits for the tasks (a change not yet delivered is
  // dropped) and closes the bus client. Not to be called from a change
  // callback.
  Error Close() HV_EXCLUDES(mu_);

  StatePtr InterfaceState() HV_EXCLUDES(mu_);
  void ProbeLocks() HV_EXCLUDES(mu_);
  // Each later change reaches f, in order, on the delivery task. The
  // returned function unregisters f: once it returns f is not called again
  // and no call of f is running, unless it is called from a callback, which
  // only stops later calls. It must not be called while holding a lock that
  // f takes.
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
  // Calls the callbacks registered before `registered_before` that are still
  // registered, in turn.
  void Deliver(const ChangeDelta& delta, uint64_t registered_before) HV_EXCLUDES(mu_);
  void UnregisterChangeCallback(uint64_t handle) HV_EXCLUDES(mu_);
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
  // The callback being called, if any, and the task calling it.
  std::optional<uint64_t> calling_ HV_GUARDED_BY(mu_);
  std::thread::id delivery_thread_ HV_GUARDED_BY(mu_);
  CondVar call_done_;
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
  // One worker: callbacks see changes one at a time, in order. Made by New;
  // emptied by Close.
  std::unique_ptr<CallbackPool> delivery_;
};

// A log function that passes each format text at most once per 300
// seconds, and again at once after a change that asks for a rebind.
logger::Logf LinkChangeLogLimiter(const Context& ctx, logger::Logf logf, const std::shared_ptr<Monitor>& mon);

}  // namespace halvern::netmon
