// Test support for the local backend (tests only): a recording engine, a
// recording coordination client, a system container to build a backend
// from, and access to the backend's record for driving its state machine.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/reconfig.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "ipn/store/mem/mem.h"
#include "net/netmon/monitor.h"
#include "net/qvdial/qvdial.h"
#include "qvd/system.h"
#include "qvtime/fake_clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal::testing {

// Lines and events in the order they happened, shared by the fakes.
class EventLog {
 public:
  void Add(std::string e) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    events_.push_back(std::move(e));
    // Wakes every waiter, as each may wait for different text; each one counts again for itself.
    cv_.SignalAll();
  }
  std::vector<std::string> Events() const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Returns a copy, so the caller can read it while other tasks go on adding.
    return events_;
  }
  int Count(std::string_view part) const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // Matches by substring and counts events, not occurrences: "shutdown a" also counts an event
    // "shutdown ab", and an event holding the text twice counts once.
    return countLocked(part);
  }
  // Waits (bounded, against a hang) until n events contain part.
  bool WaitFor(std::string_view part, int n = 1) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    // The deadline is fixed once, so unrelated events that wake the waiter do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (countLocked(part) < n) {
      // Time has run out; a last count catches an event that arrived together with the deadline.
      if (!cv_.WaitUntil(mu_, deadline)) return countLocked(part) >= n;
    }
    return true;
  }
  // Index of the first event containing part; -1 when none.
  int IndexOf(std::string_view part) const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (size_t i = 0; i < events_.size(); i++) {
      if (events_[i].find(part) != std::string::npos) return int(i);
    }
    return -1;
  }
  logger::Logf Logf() {
    // Each log line becomes an event of its own, in one order with the fakes' events. The function
    // keeps a plain pointer to this log, which must outlive every logger made from it.
    return logger::FromLines([this](std::string_view line) { Add(std::string(line)); });
  }

 private:
  // Separate from Count so that WaitFor can count while it already holds mu_.
  int countLocked(std::string_view part) const HV_REQUIRES(mu_) {
    int n = 0;
    for (const auto& e : events_) n += e.find(part) != std::string::npos;
    return n;
  }
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<std::string> events_ HV_GUARDED_BY(mu_);
};

// Holds the callers of Pass while shut, until it is opened again (or, as a
// guard against a hang, until 30 seconds after it was shut).
class TestGate {
 public:
  void Shut() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    shut_ = true;
    // All callers held share this deadline: one that arrives 20 seconds after Shut waits at most
    // 10. Once it has passed, the gate lets callers through even though shut_ is still true, until
    // Shut sets a new one.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  }
  void Open() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    shut_ = false;
    cv_.SignalAll();
  }
  void Pass() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!shut_) return;
    // Counted and signalled before waiting, so that WaitHeld learns of this caller while it is
    // held.
    held_++;
    cv_.SignalAll();
    // Another caller's arrival also wakes this one, so shut_ is tested again. If the gate is
    // opened and shut again before this task gets the lock, it stays held, under the new deadline.
    while (shut_ && cv_.WaitUntil(mu_, deadline_)) {
    }
    held_--;
  }
  // Waits (bounded, against a hang) until a caller is held.
  bool WaitHeld() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held_ == 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    // False means that the wait timed out with nobody held.
    return held_ > 0;
  }
  // How many callers it holds now.
  int Held() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return held_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool shut_ HV_GUARDED_BY(mu_) = false;
  // Has a meaning only after Shut, which sets it together with shut_.
  std::chrono::steady_clock::time_point deadline_ HV_GUARDED_BY(mu_);
  int held_ HV_GUARDED_BY(mu_) = 0;
};

// Watches the backend's notifications on its own task from construction
// until destruction; line gives each one's entry in log(), none to skip it.
class NotifyWatcher {
 public:
  using LineFunc = std::function<std::optional<std::string>(const ipn::Notify&)>;
  NotifyWatcher(LocalBackend& b, ipn::NotifyWatchOpt mask, LineFunc line) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    DoneChan added(0);
    // The task uses b and this, so the backend must outlive the watcher. line is moved into the
    // task and lives as long as the watch.
    task_ = Go("watch", [&b, mask, ctx = ctx, added, line = std::move(line), this] {
      b.WatchNotifications(
          ctx, mask, [added] { added.Close(); },
          [this, &line](const std::shared_ptr<const ipn::Notify>& n) {
            // line runs on the watching task, so what it touches must be fit for use from there.
            if (auto l = line(*n)) log_.Add(std::move(*l));
            return true;
          });
    });
    // Returns only once the watch is registered; otherwise a notification sent right after
    // construction could be missed.
    added.Recv();
  }
  ~NotifyWatcher() {
    // Cancel must come before Join, as the watch goes on until its context ends. After Join
    // nothing uses log_ any more.
    cancel_();
    task_.Join();
  }
  // Neither copied nor assigned, because the running task holds the address of this object.
  NotifyWatcher(const NotifyWatcher&) = delete;
  NotifyWatcher& operator=(const NotifyWatcher&) = delete;
  EventLog& log() { return log_; }

 private:
  EventLog log_;
  CancelFunc cancel_;
  Task task_;
};

// An engine that records what the backend asks of it.
class FakeEngine final : public wgengine::Engine {
 public:
  explicit FakeEngine(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  // Calls the status callback as the engine would: numLive peers with a
  // handshake, zuzus relay connections, computed at asOf.
  void ReportStatus(int numLive, int zuzus, Time asOf, std::vector<corvcfg::Endpoint> local = {}) {
    wgengine::Status st;
    st.AsOf = asOf;
    st.ZUZUs = zuzus;
    st.LocalAddrs = std::move(local);
    for (int i = 0; i < numLive; i++) {
      ipnstate::PeerStatusLite p;
      // Peer i gets a key of 32 equal bytes, i + 1: three peers have the keys of 1, 2 and 3. The
      // keys are the same in every report and distinct for up to 256 peers.
      std::vector<uint8_t> raw(32, uint8_t(i + 1));
      p.NodeKey = key::NodePublicFromRaw32(raw);
      p.RxBytes = 10;
      p.TxBytes = 20;
      p.LastHandshake = asOf;
      st.Peers.push_back(p);
    }
    wgengine::StatusCallback cb;
    {
      MutexLock l(mu_);
      // Copied under the lock but called without it, because the callback may call back into this
      // engine, whose methods take mu_.
      cb = statusCb_;
    }
    if (cb) cb(&st, Error());
  }
  int Reconfigs() const HV_EXCLUDES(mu_) {
    // Counts every call of Reconfig, including those answered with ErrNoChanges.
    MutexLock l(mu_);
    return reconfigs_;
  }
  // The configurations last applied (zero values before the first).
  wgcfg::Config LastWG() const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lastCfg_;
  }
  router::Config LastRouter() const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lastRouter_;
  }
  int SyncedPeers() const { return syncedPeers_.load(); }
  int PeerRouteCalls() const { return peerRouteCalls_.load(); }
  int StatusRequests() const { return statusRequests_.load(); }
  bool Closed() const { return closed_.load(); }

  void Close() override {
    // The exchange lets only the first call log and close done_, so closing twice is harmless.
    if (!closed_.exchange(true)) {
      log_->Add("engine: Close");
      done_.Close();
    }
  }
  DoneChan Done() const override { return done_; }
  std::shared_ptr<const filter::Filter> GetFilter() const override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return filter_;
  }
  std::shared_ptr<const filter::Filter> GetJailedFilter() const override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return jailed_;
  }
  void InstallCaptureHook(packet::CaptureCallback cb) override {
    log_->Add(cb ? "engine: InstallCaptureHook" : "engine: InstallCaptureHook(none)");
  }
  void MarkDevicePeerForHandshake(const key::NodePublic&) override {}
  std::shared_ptr<wireguard::Peer> PeerByKey(const key::NodePublic&) const override { return nullptr; }
  // Answers the three engine kinds at once, as a reachable peer would.
  void Ping(const netip::Addr& ip, std::string_view type, int, wgengine::PingCallback cb) override {
    // Any other kind gets no answer at all: cb is never called.
    if (type != wgengine::kPingDisco && type != wgengine::kPingQVMP && type != wgengine::kPingICMP) return;
    ipnstate::PingResult r;
    r.IP = ip.String();
    r.NodeIP = ip.String();
    // Called on the caller's own task, before Ping returns.
    cb(r);
  }
  void ProbeLocks() override {}
  Error Reconfig(const wgcfg::Config& cfg, const router::Config* rc, const dns::Config* dc) override
      HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    reconfigs_++;
    // haveLast_ keeps the first call from counting as unchanged when its configurations equal the
    // zero values. rc and dc must not be null, since both are dereferenced.
    const bool same = haveLast_ && wgcfg::Equal(&cfg, &lastCfg_) && router::Equal(rc, &lastRouter_) &&
                      dns::Equal(wire::Ref<dns::Config>(*dc), wire::Ref<dns::Config>(lastDNS_));
    log_->Add(same ? "engine: Reconfig (no changes)" : "engine: Reconfig");
    // Logged with its own text, so a test can tell a repeated configuration from an applied one.
    // Counting "engine: Reconfig" finds both, as it is a part of the longer text.
    if (same) return wgengine::ErrNoChanges();
    haveLast_ = true;
    lastCfg_ = cfg;
    lastRouter_ = *rc;
    lastDNS_ = *dc;
    return Error();
  }
  // When set, every status request is answered with one live relay.
  std::atomic<bool> liveRelayOnRequest{false};
  void RequestStatus() override {
    statusRequests_++;
    log_->Add("engine: RequestStatus");
    // No lock is held here, since ReportStatus takes mu_. The callback runs before RequestStatus
    // returns, on the caller's task.
    if (liveRelayOnRequest.load()) ReportStatus(0, 1, Time::Now());
  }
  Result<wgengine::Status> ResetAndStop() override {
    // The last configurations are kept, so applying the same ones again after a stop still answers
    // ErrNoChanges.
    log_->Add("engine: ResetAndStop");
    return wgengine::Status{};
  }
  void SetFilter(std::shared_ptr<const filter::Filter> f) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    filter_ = std::move(f);
  }
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    jailed_ = std::move(f);
  }
  void SetNetLogSource(std::shared_ptr<wgengine::NetLogSource> s) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    netLogSource_ = std::move(s);
  }
  std::shared_ptr<wgengine::NetLogSource> NetLogSource() const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return netLogSource_;
  }
  // This function and those of the next two setters are dropped after logging; the fake can show
  // that they were set but never calls them.
  void SetPeerByIPPacketFunc(wgengine::PeerByIPPacketFunc) override { log_->Add("engine: SetPeerByIPPacketFunc"); }
  void SetPeerConfigFunc(wgengine::PeerConfigFunc) override { log_->Add("engine: SetPeerConfigFunc"); }
  void SetPeerForIPFunc(wgengine::PeerForIPFunc) override { log_->Add("engine: SetPeerForIPFunc"); }
  void SetPeerPriorityMessageOnEstablishmentFunc(wgengine::PeerPriorityMessageFunc) override {}
  void SetPeerRoutes(const netip::Addr&, const netip::Addr&, qvtun::PeerRouteTablePtr) override {
    // Only the call is counted; the addresses and the table are not kept.
    peerRouteCalls_++;
  }
  void SetPeerSessionStateFunc(wgengine::PeerSessionStateFunc f) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    sessionStateFn_ = std::move(f);
  }
  // Reports a peer's session state as the engine's tasks would.
  void ReportPeerState(const key::NodePublic& k, wgengine::PeerWireGuardState st) HV_EXCLUDES(mu_) {
    wgengine::PeerSessionStateFunc f;
    {
      MutexLock l(mu_);
      // Copied out and called without mu_, as for the status callback.
      f = sessionStateFn_;
    }
    if (f) f(k, st);
  }
  void SetSelfNode(corvcfg::NodeView) override {}
  void SetStatusCallback(wgengine::StatusCallback cb) override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    statusCb_ = std::move(cb);
  }
  void SetWGPeerLookup(wgengine::WGPeerLookupFunc) override {}
  void SyncDevicePeer(const key::NodePublic&) override { syncedPeers_++; }
  void UpdateStatus(ipnstate::StatusBuilder&) override {}

 private:
  const std::shared_ptr<EventLog> log_;
  const DoneChan done_{0};
  std::atomic<bool> closed_{false};
  // The counters are atomics outside mu_, so tests can read them while the backend's tasks are
  // calling.
  std::atomic<int> statusRequests_{0};
  std::atomic<int> syncedPeers_{0};
  std::atomic<int> peerRouteCalls_{0};
  mutable Mutex mu_;
  int reconfigs_ HV_GUARDED_BY(mu_) = 0;
  bool haveLast_ HV_GUARDED_BY(mu_) = false;
  wgcfg::Config lastCfg_ HV_GUARDED_BY(mu_);
  router::Config lastRouter_ HV_GUARDED_BY(mu_);
  dns::Config lastDNS_ HV_GUARDED_BY(mu_);
  wgengine::StatusCallback statusCb_ HV_GUARDED_BY(mu_);
  wgengine::PeerSessionStateFunc sessionStateFn_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> filter_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const filter::Filter> jailed_ HV_GUARDED_BY(mu_);
  std::shared_ptr<wgengine::NetLogSource> netLogSource_ HV_GUARDED_BY(mu_);
};

// A coordination client that records calls.
class FakeControlClient final : public controlclient::Client {
 public:
  explicit FakeControlClient(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  // Set by a test to choose what AuthCantContinue answers from then on.
  std::atomic<bool> authCantContinue{false};
  // Holds the flags of the latest Login only. 0 may also mean that there was none yet; the "cc:
  // Login" events tell the two apart.
  std::atomic<controlclient::LoginFlags> lastLoginFlags{0};

  bool AuthCantContinue() override { return authCantContinue.load(); }
  // The same for every fake, so clients cannot be told apart by it.
  int64_t ClientID() override { return 1; }
  void Login(controlclient::LoginFlags flags) override {
    lastLoginFlags.store(flags);
    log_->Add("cc: Login");
  }
  Error Logout(const Context&) override {
    // Succeeds at once, without waiting on the context.
    log_->Add("cc: Logout");
    return Error();
  }
  void SetDiscoPublicKey(const key::DiscoPublic&) override { log_->Add("cc: SetDiscoPublicKey"); }
  // Only the fact of the call is recorded. To look at the contents, use
  // BackendAccess::hostInfoWithServices.
  void SetHostinfo(const corvcfg::Hostinfo&) override { log_->Add("cc: SetHostinfo"); }
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const corvcfg::NetInfo&) override { log_->Add("cc: SetNetInfo"); }
  void SetPaused(bool paused) override { log_->Add(paused ? "cc: SetPaused(true)" : "cc: SetPaused(false)"); }
  void SetQKAHead(const std::string&) override {}
  void Shutdown() override { log_->Add("cc: Shutdown"); }
  void UpdateEndpoints(const std::vector<corvcfg::Endpoint>&) override { log_->Add("cc: UpdateEndpoints"); }

 private:
  const std::shared_ptr<EventLog> log_;
};

struct TestSystemOptions {
  bool dialer = true;
  // Has no effect when dialer is false, as the monitor is made together with the dialer.
  bool netmon = true;    // the dialer carries a static monitor
  bool magicSock = false;  // a real magic socket on loopback
  std::shared_ptr<ipn::StateStore> store;  // none: a memory store
};

// A container for one backend: a bus with its health tracker, the memory
// store, a FakeEngine and a dialer on a static monitor.
class TestSystem {
 public:
  // Puts the parts into the container in the order they need each other: the system is built on
  // the bus, and the magic socket takes the bus, the monitor and the health tracker made before
  // it.
  explicit TestSystem(TestSystemOptions opts = {}) {
    bus = eventbus::Bus::New();
    sys = qvd::NewSystemWithBus(bus);
    engine = std::make_shared<FakeEngine>(log);
    sys->Set(engine);
    if (opts.store) {
      // The member store stays null in this case; the test keeps its own pointer to the store it
      // gave.
      sys->Set(opts.store);
    } else {
      store = std::make_shared<ipn::store::mem::Store>();
      // Converted to the interface type, so the container receives it in the same form as a store
      // from the options.
      sys->Set(std::shared_ptr<ipn::StateStore>(store));
    }
    if (opts.dialer) {
      auto d = std::make_shared<qvdial::Dialer>();
      if (opts.netmon) {
        netMon = netmon::Monitor::NewStatic();
        // The monitor goes to the dialer and not into the container; a test that needs it there
        // adds it with sys->Set(netMon) before making the backend.
        d->SetNetMon(netMon);
      }
      sys->Set(d);
    }
    if (opts.magicSock) {
      magicsock::Options o;
      o.EventBus = bus;
      o.Logf = logger::WithPrefix(log->Logf(), "magicsock: ");
      // Without a dialer there is no shared monitor, so the socket gets one of its own.
      o.NetMon = netMon ? netMon : netmon::Monitor::NewStatic();
      o.HealthTracker = sys->HealthTracker.Get();
      o.DisablePortMapper = true;
      auto c = magicsock::Conn::New(std::move(o));
      HV_CHECK(c.ok(), "TestSystem: magic socket");
      magicConn = *c;
      sys->Set(magicConn);
    }
  }
  ~TestSystem() {
    // The socket was built on the bus and so is closed before it. Backends are not shut down here;
    // each test does that first.
    if (magicConn) (void)magicConn->Close();
    bus->Close();
  }
  TestSystem(const TestSystem&) = delete;
  TestSystem& operator=(const TestSystem&) = delete;

  Result<std::shared_ptr<LocalBackend>> NewBackend(controlclient::LoginFlags flags = 0) {
    // The backend gets a plain pointer to sys and goes on using it, so this object must outlive
    // the backend. Its time comes from the fake clock and its log lines go to log.
    return NewLocalBackend(log->Logf(), logid::PublicID(), sys.get(), flags, clock);
  }

  // The log and the clock are made by their initialisers, so they exist before the constructor's
  // body uses the log.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<eventbus::Bus> bus;
  std::unique_ptr<qvd::System> sys;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<ipn::store::mem::Store> store;  // none with a store of the options
  std::shared_ptr<netmon::Monitor> netMon;
  std::shared_ptr<magicsock::Conn> magicConn;
};

// Reaches into the backend's record, each call under its lock.
struct BackendAccess {
  static void setControlClient(LocalBackend& b, std::shared_ptr<controlclient::Client> cc) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Only swaps the pointer: the client there before is not shut down, and the state machine does
    // not run.
    b.cc_ = std::move(cc);
  }
  static void setPrefs(LocalBackend& b, bool wantRunning, bool loggedOut, bool withNodeKey)
      HV_NO_THREAD_SAFETY_ANALYSIS {
    // Starts from new preferences, so anything set earlier is lost. Each call with withNodeKey
    // makes a different key.
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = wantRunning;
    p.LoggedOut = loggedOut;
    // Without a key Persist stays absent altogether, rather than present with an empty key.
    if (withNodeKey) {
      p.Persist.emplace();
      p.Persist->PrivateNodeKey = key::NewNode();
    }
    MutexLock l(b.mu_);
    HV_CHECK(!b.pm_->SetPrefs(ipn::PrefsView(std::move(p)), ipn::NetworkProfile{}), "setPrefs");
  }
  // For tests that need fields setPrefs has no argument for; p replaces the whole record.
  static void setPrefsRecord(LocalBackend& b, ipn::Prefs p) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    HV_CHECK(!b.pm_->SetPrefs(ipn::PrefsView(std::move(p)), ipn::NetworkProfile{}), "setPrefsRecord");
  }
  static void setState(LocalBackend& b, ipn::State s) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Writes the field alone. Use enterState to go through the backend's transition with its
    // effects, or stateMachine to let the backend choose.
    b.state_ = s;
  }
  static void setBlocked(LocalBackend& b, bool v) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.blocked_ = v;
  }
  static bool blocked(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.blocked_;
  }
  static void setKeyExpired(LocalBackend& b, bool v) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.keyExpired_ = v;
  }
  static void setLive(LocalBackend& b, int numLive, int zuzus) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Changes just these two numbers, without a status from the engine; the next real status may
    // overwrite them.
    b.engineStatus_.NumLive = numLive;
    b.engineStatus_.LiveZUZUs = zuzus;
  }
  static void setAuthURL(LocalBackend& b, std::string url) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Writes the field directly, while setAuthURLFromControl goes through the backend's own
    // handling of a new URL.
    b.authURL_ = std::move(url);
  }
  static ipn::State nextState(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Asks for the next state and returns it; entering it is left to the caller.
    return b.nextStateLocked();
  }
  static void enterState(LocalBackend& b, ipn::State s) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.enterStateLocked(s);
  }
  static void stateMachine(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.stateMachineLocked();
  }
  static void stopEngineAndWait(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.stopEngineAndWaitLocked();
  }
  // Sends n only to the sessions of userID (and clientID, when given).
  static void sendToUser(LocalBackend& b, const ipn::Notify& n, std::string userID,
                         ipnauth::ClientID clientID = ipnauth::NoClientID) {
    b.sendTo(n, LocalBackend::notificationTarget{std::move(userID), std::move(clientID)});
  }
  static size_t watchers(LocalBackend& b) { return b.watchers_->Size(); }
  static std::string profileGOOS(LocalBackend& b) { return b.profileGOOS_; }
  static void setCCGen(LocalBackend& b, LocalBackend::ControlClientGen g) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.ccGen_ = std::move(g);
  }
  // Applies st as coming from c (null: no client, as the cached map at start).
  static void applyStatus(LocalBackend& b, controlclient::Client* c, const controlclient::Status& st)
      HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.setControlClientStatusLocked(c, st);
  }
  // Read without the lock, as the counter is atomic.
  static uint32_t epoch(LocalBackend& b) { return b.numClientStatusCalls_.load(); }
  static bool keyExpired(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.keyExpired_;
  }
  static std::string authURL(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.authURL_;
  }
  static bool validURL(LocalBackend& b, const std::string& url) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.validPopBrowserURLLocked(url);
  }
  static void setAuthURLFromControl(LocalBackend& b, const std::string& url) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.setAuthURLLocked(url);
  }
  static corvcfg::Hostinfo applyPrefsToHostinfo(LocalBackend& b, corvcfg::Hostinfo hi, ipn::Prefs p)
      HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // hi and p are copies, so the caller's values stay as they were. The call also has the effects
    // on the backend: it sets the advertised-routes metric and the IP forwarding check.
    b.applyPrefsToHostinfoLocked(hi, ipn::PrefsView(std::move(p)));
    return hi;
  }
  static corvcfg::Hostinfo hostInfoWithServices(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // Builds the description that would be uploaded, without sending it, so no client is needed.
    return b.hostInfoWithServicesLocked();
  }
  static void setEgg(LocalBackend& b, bool v) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.egg_ = v;
  }
  static void setNetMap(LocalBackend& b, std::shared_ptr<const netmap::NetworkMap> nm) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.setNetMapLocked(std::move(nm));
  }
  static double approvedRoutes(LocalBackend& b) { return b.metrics_.approvedRoutes->Value(); }
  static ipn::PrefsView prefs(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.pm_->CurrentPrefs();
  }
  // Replaces the extension host made at construction (tests build hosts
  // from their own definitions).
  static void setExtHost(LocalBackend& b, std::shared_ptr<ExtensionHost> h) { b.extHost_ = std::move(h); }
  // Does not block: true once the client's Done channel is closed, false while it is open or when
  // there is no client.
  static bool eventClientClosed(LocalBackend& b) { return b.eventClient_ && b.eventClient_->Done().TryRecv(nullptr); }

  // Engine reconfiguration and packet filter.
  static void authReconfigLocked(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.authReconfigLocked();
  }
  static router::Config routerConfig(LocalBackend& b, const wgcfg::Config& cfg, const ipn::Prefs& p,
                                     const netmap::NetworkMap* nm) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.routerConfigLocked(cfg, p, nm);
  }
  static void updateFilter(LocalBackend& b, const ipn::PrefsView& p) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.updateFilterLocked(p);
  }
  static std::shared_ptr<const filterInputs> lastFilterInputs(LocalBackend& b) { return b.filterInputs_.Last(); }
  static bool srcIPHasCap(LocalBackend& b, const netip::Addr& src, const corvcfg::nodecap::Cap& cap) {
    return b.srcIPHasCapForFilter(src, cap);
  }
  static void setInterfaceState(LocalBackend& b, netmon::StatePtr st) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.interfaceState_ = std::move(st);
  }
  // Runs fn while holding the backend lock.
  static void whileLocked(LocalBackend& b, const std::function<void()>& fn) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    // fn must not call the helpers here that take mu_, since this task already holds it.
    fn();
  }
  static bool reconfigPending(LocalBackend& b) { return b.existsPendingAuthReconfig_.load(); }
  static health::Tracker health(LocalBackend& b) { return b.health_; }
  static void setSSHServer(LocalBackend& b, std::shared_ptr<SSHServer> s) {
    (void)b.sshServer_.GetOrMake([&s] { return Result<std::shared_ptr<SSHServer>>(std::move(s)); });
  }
  static void setDebugSink(LocalBackend& b, std::shared_ptr<packet::CaptureSink> s) {
    b.debugSink_.Store(std::move(s));
  }
};

// A network map whose self node is (or is not) machine-authorized.
inline std::shared_ptr<const netmap::NetworkMap> TestNetMap(bool machineAuthorized = true) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  corvcfg::Node self;
  self.ID = 1;
  self.StableID = corvcfg::StableNodeID("self");
  self.MachineAuthorized = machineAuthorized;
  // The key is new for each map, while ID and StableID stay the same, so two maps look like one
  // node whose key has changed. There are no peers.
  self.Key = key::NewNode().Public();
  nm->SelfNode = corvcfg::NodeView(std::move(self));
  return nm;
}

// A fixture holding one backend built from a fresh test system; the backend is
// shut down after each test.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ts_.NewBackend();
    // On failure the test body is skipped and b_ stays null, which is why TearDown tests it.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    b_ = *r;
  }
  void TearDown() override {
    if (b_) b_->Shutdown();
  }

  // Declared before b_ and so destroyed after it: the backend uses the container held here.
  TestSystem ts_;
  std::shared_ptr<LocalBackend> b_;
};

// One watch session on its own task, keeping every notification it receives.
class NotifyWatch {
 public:
  NotifyWatch(LocalBackend& b, ipn::NotifyWatchOpt mask) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    DoneChan added(0);
    // The task uses b and this, so the backend must outlive the watch.
    task_ = Go("notifywatch", [&b, mask, ctx = ctx, added, this] {
      b.WatchNotifications(ctx, mask, [added] { added.Close(); },
                           [this](const std::shared_ptr<const ipn::Notify>& n) {
                             MutexLock l(mu_);
                             // Keeps the shared pointer to the notification, so a test can look at
                             // any field later.
                             got_.push_back(n);
                             cv_.SignalAll();
                             return true;
                           });
    });
    // Waits until the watch is registered, so that nothing sent after construction is missed.
    added.Recv();
  }
  ~NotifyWatch() {
    // Ends the watch and waits for its task before got_ and mu_ are destroyed.
    cancel_();
    task_.Join();
  }
  // The first notification for which pred holds; null after a bounded wait.
  std::shared_ptr<const ipn::Notify> WaitFor(const std::function<bool(const ipn::Notify&)>& pred) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Searches from the start after each wake, so notifications received before the call count
      // too, and asking twice with the same pred gives the same one.
      for (const auto& n : got_) {
        // pred runs with mu_ held and so must not call this watch's methods.
        if (pred(*n)) return n;
      }
      if (!cv_.WaitUntil(mu_, deadline)) return nullptr;
    }
  }
  // Waits (bounded) until n notifications satisfy pred.
  bool WaitCount(const std::function<bool(const ipn::Notify&)>& pred, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls without holding mu_, because Count takes it for each round; in between, the watching
    // task can add more.
    while (Count(pred) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  int Count(const std::function<bool(const ipn::Notify&)>& pred) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    int n = 0;
    for (const auto& x : got_) n += pred(*x);
    return n;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::shared_ptr<const ipn::Notify>> got_ HV_GUARDED_BY(mu_);
  CancelFunc cancel_;
  Task task_;
};

}  // namespace halvern::ipnlocal::testing
