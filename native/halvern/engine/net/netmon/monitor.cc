/*
 * Turns wake-ups from the OS monitor, the wall-clock timer and outside callers into published
 * network changes. Each wake-up puts a flag in the one-slot `change_`; the debounce task takes it,
 * fetches a snapshot and compares it with the stored one under `mu_`. A difference, a forced check
 * or a clock jump replaces the stored snapshot, goes out on the bus and is queued for the delivery
 * worker, which calls the registered callbacks. Shutdown runs in the opposite direction: first the
 * sources, then the tasks, then delivery and the bus client.
 */
#include "net/netmon/monitor.h"

#include <chrono>
#include <unordered_map>

#include "util/clientmetric/clientmetric.h"

namespace halvern::netmon {
namespace {

constexpr Duration kWallPollInterval = 15 * kSecond;
// A wall clock that moved this much more than the poll interval means the
// machine slept.
constexpr Duration kJumpThreshold = std::chrono::milliseconds(22500);
constexpr Duration kDebounce = kSecond;

struct Counters {
  clientmetric::Metric* eq = clientmetric::NewCounter("netmon_link_change_eq");
  clientmetric::Metric* change = clientmetric::NewCounter("netmon_link_change");
  clientmetric::Metric* major = clientmetric::NewCounter("netmon_link_change_major");
  clientmetric::Metric* timejump = clientmetric::NewCounter("netmon_link_change_timejump");
};

Counters& Metrics() {
  static Counters c;
  return c;
}

// Never blocks. `stop_` is closed rather than sent to, so once raised it stays raised for each
// task that asks.
bool Raised(const DoneChan& c) {
  Unit u;
  return c.TryRecv(&u);
}

}  // namespace

Result<std::shared_ptr<Monitor>> Monitor::New(const std::shared_ptr<eventbus::Bus>& bus, logger::Logf logf,
                                              MonitorOptions opts) {
  Metrics();
  std::shared_ptr<Monitor> m(new Monitor());
  m->logf_ = logger::WithPrefix(std::move(logf), "monitor: ");
  m->clock_ = opts.clock ? opts.clock : std::make_shared<qvtime::StdClock>();
  if (!opts.open_os_monitor) opts.open_os_monitor = NewRouteMonitor;
  if (!opts.get_state) opts.get_state = GetState;
  if (!opts.home_router) opts.home_router = [] { return LikelyHomeRouterIP(); };
  m->opts_ = std::move(opts);
  HV_ASSIGN_OR_RETURN(m->om_, m->opts_.open_os_monitor(m->logf_));
  auto state = m->opts_.get_state();
  if (!state.ok()) {
    (void)m->om_->Close();
    return state.error();
  }
  m->client_ = bus->Client("netmon");
  m->changed_ = eventbus::Publish<ChangeDelta>(m->client_);
  m->delivery_ = std::make_unique<CallbackPool>(CallbackPool::Options{.name = "netmon-callback", .max_workers = 1});
  MutexLock lk(m->mu_);
  m->last_wall_ = m->clock_->Now().StripMonotonic();
  m->if_state_ = *state;
  return m;
}

std::shared_ptr<Monitor> Monitor::NewStatic() {
  std::shared_ptr<Monitor> m(new Monitor());
  // The OS monitor, bus client and delivery pool stay null here, which is why the methods that
  // would use them test `static_` first.
  m->static_ = true;
  auto state = GetState();
  MutexLock lk(m->mu_);
  if (state.ok()) m->if_state_ = *state;
  return m;
}

Monitor::~Monitor() { (void)Close(); }

void Monitor::Start() {
  MutexLock lk(mu_);
  // The tasks start under the same lock in which Close sets `closed_`, so Close finds either both
  // tasks to join or neither, and a later Start does nothing.
  if (static_ || started_ || closed_) return;
  started_ = true;
  std::weak_ptr<Monitor> weak = weak_from_this();
  wall_timer_ = clock_->AfterFunc(kWallPollInterval, [weak] {
    if (auto m = weak.lock()) m->PollWallTime();
  });
  pump_ = Go("netmon-pump", [this] { Pump(); });
  debounce_ = Go("netmon-debounce", [this] { Debounce(); });
}

Error Monitor::Close() {
  if (static_) return Error();
  Error err;
  {
    MutexLock lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    // Raised before the OS monitor closes: the pump's read then fails, and it must find `stop_`
    // set to return instead of logging an error and trying again.
    stop_.Close();
    if (wall_timer_) wall_timer_->Stop();
    err = om_->Close();
  }
  // Joined without `mu_`, since the debounce task may need that lock to finish its current check;
  // holding it here would deadlock.
  pump_.Join();
  debounce_.Join();
  // Nothing submits any more; this waits for a callback still running.
  delivery_.reset();
  changed_->Close();
  client_->Close();
  return err;
}

StatePtr Monitor::InterfaceState() {
  MutexLock lk(mu_);
  return if_state_;
}

// Returns once `mu_` could be taken and has no other effect, so it blocks for as long as another
// thread holds the lock.
void Monitor::ProbeLocks() { MutexLock lk(mu_); }

std::function<void()> Monitor::RegisterChangeCallback(ChangeFunc f) {
  if (static_) return [] {};
  MutexLock lk(mu_);
  // Handles only grow and are not reused, so map order is registration order and Deliver can use a
  // handle to tell older callbacks from newer ones.
  const uint64_t handle = next_cb_++;
  cbs_.emplace(handle, std::move(f));
  std::weak_ptr<Monitor> weak = weak_from_this();
  return [weak, handle] {
    if (auto m = weak.lock()) m->UnregisterChangeCallback(handle);
  };
}

void Monitor::UnregisterChangeCallback(uint64_t handle) {
  MutexLock lk(mu_);
  // Erasing first keeps Deliver from starting another call of this callback; the wait below then
  // covers a call that had already begun.
  cbs_.erase(handle);
  // From a callback, the call in flight is the caller's own.
  if (calling_ && delivery_thread_ == std::this_thread::get_id()) return;
  call_done_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return calling_ != handle; });
}

HomeRouter Monitor::GatewayAndSelfIP() {
  if (static_) return {};
  MutexLock lk(mu_);
  if (gw_valid_) return {gw_, gw_self_, true};
  // Runs with `mu_` held, so other users of the lock wait for the lookup. A result is kept until a
  // change that asks for a rebind; a failed lookup is not kept, and the next call tries again.
  HomeRouter r = opts_.home_router();
  if (r.found) {
    const bool changed = r.gateway != gw_ || r.self != gw_self_;
    gw_ = r.gateway;
    gw_self_ = r.self;
    gw_valid_ = true;
    if (changed) logf_("gateway and self IP changed: gw=%v self=%v", gw_, gw_self_);
  }
  return r;
}

Result<bool> Monitor::HasCGNATInterface() {
  HV_ASSIGN_OR_RETURN(InterfaceList ifs, GetInterfaceList());
  return netmon::HasCGNATInterface(ifs);
}

void Monitor::InjectEvent() { (void)change_.TrySend(true); }
void Monitor::Poll() { (void)change_.TrySend(false); }

void Monitor::Pump() {
  while (!Raised(stop_)) {
    auto msg = om_->Receive();
    if (!msg.ok()) {
      if (Raised(stop_)) return;
      logf_("error from link monitor: %v", msg.error());
      // Pauses between failed reads so that a lasting error does not spin; closing `stop_` ends
      // the pause early.
      auto t = clock_->NewTimer(kSecond);
      Select(Recv(t.C), Recv(stop_));
      t.ctl->Stop();
      continue;
    }
    if (!msg->ignore) {
      logf_("[v2] change: %s", msg->what);
      Poll();
    }
  }
}

void Monitor::Debounce() {
  for (;;) {
    bool forced = false;
    if (Select(Recv(change_, &forced), Recv(stop_)) == 1) return;
    auto state = opts_.get_state();
    if (!state.ok()) {
      logf_("interfaces.State: %v", state.error());
    } else {
      HandlePotentialChange(*state, forced);
    }
    // The pause follows the check, so a first event is handled at once and a burst during the
    // pause shrinks to the one request `change_` can hold. A failed snapshot pauses too and is not
    // retried without a new request.
    auto t = clock_->NewTimer(kDebounce);
    const int which = Select(Recv(t.C), Recv(stop_));
    t.ctl->Stop();
    if (which == 1) return;
  }
}

void Monitor::HandlePotentialChange(StatePtr state, bool forced) {
  std::shared_ptr<const ChangeDelta> delta;
  uint64_t registered_before = 0;
  {
    MutexLock lk(mu_);
    const bool jumped = CheckWallTimeAdvanceLocked();
    if (!jumped && !forced && StatesEqual(if_state_, state)) {
      Metrics().eq->Add(1);
      return;
    }
    auto d = NewChangeDelta(if_state_, state, jump_duration_, false);
    if (!d.ok()) {
      logf_("[unexpected] error creating ChangeDelta: %v", d.error());
      return;
    }
    // Dropped in the same locked section that stores the new snapshot, so whoever has seen that
    // snapshot gets a new gateway lookup.
    if (d->RebindLikelyRequired) gw_valid_ = false;
    if_state_ = state;
    if (jumped) {
      logf_("time jump detected (slept %v), probably wake from sleep",
            Duration(std::chrono::round<std::chrono::seconds>(jump_duration_)));
      // Cleared only after the delta has taken its value; left set, it would make the next check
      // report the same sleep again.
      jump_duration_ = Duration(0);
    }
    Metrics().change->Add(1);
    if (d->RebindLikelyRequired) Metrics().major->Add(1);
    if (d->TimeJumped()) Metrics().timejump->Add(1);
    delta = std::make_shared<const ChangeDelta>(std::move(d).value());
    registered_before = next_cb_;
  }
  // Published outside mu: readers of the snapshot never wait for the bus.
  changed_->Publish(*delta);
  // The delivery task ends before the monitor does (Close).
  delivery_->Submit([this, delta, registered_before] { Deliver(*delta, registered_before); });
}

void Monitor::Deliver(const ChangeDelta& delta, uint64_t registered_before) {
  for (uint64_t next = 0;;) {
    ChangeFunc f;
    {
      MutexLock lk(mu_);
      // Searches again by handle each round because the map may change while the lock is released
      // for the call; an iterator could be left pointing at an erased entry.
      auto it = cbs_.lower_bound(next);
      // With handles 0 to 2 present when the change was handled, `registered_before` is 3, so a
      // callback added afterwards gets 3 or more and is not called for this change.
      if (closed_ || it == cbs_.end() || it->first >= registered_before) return;
      next = it->first + 1;
      // A copy, so a callback that unregisters itself does not destroy the function it is running
      // in.
      f = it->second;
      calling_ = it->first;
      delivery_thread_ = std::this_thread::get_id();
    }
    f(delta);
    f = nullptr;  // its captures go before an unregistering caller returns
    MutexLock lk(mu_);
    calling_.reset();
    delivery_thread_ = std::thread::id();
    call_done_.SignalAll();
  }
}

bool Monitor::CheckWallTimeAdvanceLocked() {
  const Time now = clock_->Now().StripMonotonic();
  // The whole gap is stored, not the excess: 22.5 s is no jump, while 23 s is one and is recorded
  // as 23 s. A clock set backwards gives a negative gap and is no jump.
  if (now.Sub(last_wall_) > kJumpThreshold) jump_duration_ = now.Sub(last_wall_);
  last_wall_ = now;
  return jump_duration_ != Duration(0);
}

void Monitor::PollWallTime() {
  MutexLock lk(mu_);
  if (closed_) return;
  // The pending duration survives a send dropped because a request is already waiting; that
  // waiting check then sees the jump and publishes it.
  if (CheckWallTimeAdvanceLocked()) InjectEvent();
  // Re-armed under the lock that also covered the `closed_` test, so this cannot undo the Stop in
  // Close.
  wall_timer_->Reset(kWallPollInterval);
}

logger::Logf LinkChangeLogLimiter(const Context& ctx, logger::Logf logf, const std::shared_ptr<Monitor>& mon) {
  struct Seen {
    Mutex mu;
    std::unordered_map<std::string, int64_t> last HV_GUARDED_BY(mu);
  };
  auto seen = std::make_shared<Seen>();
  // Needs a monitor with a bus client, so not a static one. The handler shares only the table,
  // which lives as long as either it or the returned log function does.
  auto sub = eventbus::SubscribeFunc<ChangeDelta>(mon->BusClient(), [seen](const ChangeDelta& d) {
    if (!d.RebindLikelyRequired) return;
    MutexLock lk(seen->mu);
    seen->last.clear();
  });
  (void)AfterFunc(ctx, [sub] { sub->Close(); });
  return [seen, logf = std::move(logf)](std::string_view format, logger::Args args) {
    const int64_t now = Time::Now().Unix();
    {
      MutexLock lk(seen->mu);
      auto it = seen->last.find(std::string(format));
      // Dropped lines do not renew the time: a format passed at second 100 is held back through
      // 399 and passes again at 400, whatever its arguments.
      if (it != seen->last.end() && now - it->second < 300) return;
      seen->last[std::string(format)] = now;
    }
    logf.Call(format, args);
  };
}

}  // namespace halvern::netmon
