/*
 * Builds the backend and connects it to the engine, dialer, DNS resolver, event bus and control
 * client. NewLocalBackend puts the object under a shared pointer and runs init, which takes the
 * parts from the system container, installs the first node backend, wires the engine and finally
 * subscribes to the bus. The first error ends init, and abandonConstruction then cleans up. Engine
 * and bus callbacks never keep the backend alive: those that need it lock a weak pointer on each
 * call. Init takes mu_ for short stretches only, because several of the steps between lock it
 * themselves.
 */
#include "ipn/ipnlocal/local_backend.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/check.h"
#include "base/sprintf.h"
#include "control/controlclient/settings.h"
#include "control/controlclient/updaters.h"
#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/backend_package.h"
#include "ipn/ipnlocal/drive_hooks.h"
#include "ipn/ipnlocal/peer_lookup.h"
#include "ipn/ipnlocal/portlist_services.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "metrics/metrics.h"
#include "net/netmon/change_delta.h"
#include "qvd/system.h"
#include "types/logger/adapters.h"
#include "util/usermetric/usermetric.h"
#include "version/version.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

// The return type is deduced, so this definition has to stand before any code here that uses the
// label type with a metrics map.
constexpr auto serveServiceLabel::LabelFields() {
  return std::tuple{metrics::Field("service", &serveServiceLabel::service_name)};
}

// Gives callers a plain function for adding bytes, so they need no definition of the label's
// fields.
void addServeServiceBytes(metrics::MultiLabelMap<serveServiceLabel>& m, const serveServiceLabel& key, int64_t n) {
  m.Add(key, n);
}

namespace {

// The components whose verbose logging can outlive a restart.
const char* const kDebuggableComponents[] = {"magicsock", "sockstats", "syspolicy"};

std::string dynamicTypeName(const void* p, const std::type_info& t) {
  if (p == nullptr) return "<nil>";
  int status = 0;
  // The demangler returns a buffer from malloc, or null with a non-zero status. The text is copied
  // into out before the buffer is freed, and freeing null is allowed.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : t.name();
  std::free(d);
  // The star marks a pointer to the type: an object of class a::B gives "*a::B". If demangling
  // failed, the raw type name follows the star instead.
  return "*" + out;
}

// Requests over the coordination channel, sent through whichever backend is
// still alive.
class noiseRoundTripper final : public logtail::RoundTripper {
 public:
  // Takes a weak pointer because the system container stores this object; a strong one would keep
  // the backend alive as long as the container holds it.
  explicit noiseRoundTripper(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}
  Result<httpclient::Response> RoundTrip(httpclient::Request req) override {
    // The locked pointer keeps the backend alive until the request returns. Once the backend is
    // gone, requests fail with an error instead of waiting.
    auto b = b_.lock();
    if (!b) return Errorf("no client");
    return b->DoNoiseRequest(std::move(req));
  }

 private:
  std::weak_ptr<LocalBackend> b_;
};

}  // namespace

// The control client's observer, holding the backend weakly.
class LocalBackend::observerProxy final : public controlclient::Observer,
                                          public controlclient::Pinger,
                                          public controlclient::NetmapDeltaUpdater,
                                          public controlclient::PacketFilterUpdater,
                                          public controlclient::UserProfileUpdater {
 public:
  // False also covers a backend that no longer exists, here and in the two updates below.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    auto b = b_.lock();
    return b && b->UpdateNetmapDelta(muts);
  }
  bool UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules,
                          const std::vector<filtertype::Match>& matches) override {
    auto b = b_.lock();
    return b && b->UpdatePacketFilter(std::move(rules), matches);
  }
  bool UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) override {
    auto b = b_.lock();
    return b && b->UpdateUserProfiles(profiles);
  }
  explicit observerProxy(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}
  void SetControlClientStatus(controlclient::Client& c, controlclient::Status st) override {
    // A status that arrives after the backend is gone is dropped without a log line.
    if (auto b = b_.lock()) b->SetControlClientStatus(c, std::move(st));
  }
  Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type,
                                    int size) override {
    auto b = b_.lock();
    if (!b) return Errorf("shutting down");
    return b->Ping(ctx, ip, type, size);
  }

 private:
  std::weak_ptr<LocalBackend> b_;
};

// Node identities for the flow logger.
class LocalBackend::netLogSource final : public wgengine::NetLogSource {
 public:
  explicit netLogSource(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}
  // Flow logs run only while control grants the audit-log capability and
  // names both log IDs.
  std::pair<std::string, std::string> NetLogIDs() override {
    auto b = b_.lock();
    if (!b) return {};
    auto nm = b->currentNode()->NetMap();
    // Each unmet condition, from a missing map to an ID that does not parse, gives two empty
    // strings, so a caller gets both IDs or neither.
    if (!nm || !nm->SelfNode.HasCap(corvcfg::nodecap::Cap(corvcfg::CapabilityName("data-plane-audit-logs")))) return {};
    const std::string& node = nm->SelfNode->DataPlaneAuditLogID;
    const std::string& domain = nm->DomainAuditLogID;
    if (node.empty() || domain.empty()) return {};
    // Parsed only as a check; the strings are returned as control sent them.
    if (auto r = logid::ParsePrivateID(node); !r.ok()) {
      b->logf_("[v1] netlog: unable to parse node audit log ID: %v", r.error());
      return {};
    }
    if (auto r = logid::ParsePrivateID(domain); !r.ok()) {
      b->logf_("[v1] netlog: unable to parse domain audit log ID: %v", r.error());
      return {};
    }
    return {node, domain};
  }
  bool NetLogExitFlows() override {
    auto b = b_.lock();
    return b && b->currentNode()->Self().HasCap(corvcfg::nodecap::Cap("log-exit-flows"));
  }
  std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr& ip) override {
    auto b = b_.lock();
    if (!b) return std::nullopt;
    auto nb = b->currentNode();
    auto id = nb->NodeByAddr(ip);
    if (!id) return std::nullopt;
    // The address gives an ID and the ID gives the node. Both lookups use the same nb, so a node
    // backend installed in between cannot mix the two answers, and an ID without a node counts as
    // not found.
    auto n = nb->NodeByID(*id);
    if (!n.Valid()) return std::nullopt;
    return n;
  }
  corvcfg::NodeView SelfNode() override {
    auto b = b_.lock();
    return b ? b->currentNode()->Self() : corvcfg::NodeView();
  }

 private:
  std::weak_ptr<LocalBackend> b_;
};

Result<std::shared_ptr<LocalBackend>> NewLocalBackend(logger::Logf logf, const logid::PublicID& log_id,
                                                      qvd::System* sys, controlclient::LoginFlags login_flags,
                                                      std::shared_ptr<qvtime::Clock> clock) {
  // The shared pointer must own the object before init runs, because init calls weak_from_this and
  // shared_from_this, which work only on an object that is already shared.
  std::shared_ptr<LocalBackend> b(new LocalBackend());
  if (Error err = b->init(std::move(logf), log_id, sys, login_flags, std::move(clock))) {
    // Nothing of a failed construction may outlive it.
    b->abandonConstruction();
    return err;
  }
  return b;
}

LocalBackend::~LocalBackend() = default;

// Passes the settings on to the three listener owners without checking them for null, so init may
// call this only after creating the serve manager, the last of the three.
void LocalBackend::SetListenerSettings(const ListenerSettings& s) {
  listenerSettings_ = s;
  peerAPI_->SetListenerSettings(s.peerAPI, s.http);
  serve_->SetListenerSettings(s);
  webClient_->SetListenerSettings(s.webClient, s.http);
}

// The order of steps is a chain of dependencies: container parts, profile manager, node backend,
// engine wiring, extensions, filter, bus. When moving a step, check which members it reads and
// which callbacks it can set off.
Error LocalBackend::init(logger::Logf logf, const logid::PublicID& log_id, qvd::System* sys,
                         controlclient::LoginFlags login_flags, std::shared_ptr<qvtime::Clock> clock) {
  registerPackage();
  registerWatchMetrics();
  logf_ = logf;
  exitSuggester_ = std::make_unique<exitNodeSuggester>(logf_);
  sys_ = sys;
  clock_ = clock ? std::move(clock) : std::make_shared<qvtime::StdClock>();
  // This callback can hold a plain this because watchers_ is owned by the backend itself.
  // Callbacks given to outside parts use the weak pointer below.
  watchers_ = std::make_unique<notificationBus>(notificationBus::Host{
      logf_, clock_, [this](corvcfg::NodeID id) { return currentNode()->NodeByID(id); }});
  webClient_ = newWebClient();
  peerAPI_ = newPeerAPIListeners();
  deadlock_ = newDeadlockWatchdog();
  // Copied into callbacks that the engine, dialer, bus and tunnel hold. A strong pointer there
  // would keep the backend alive for as long as those parts exist.
  const auto w = weak_from_this();
  // The container's parts.
  e_ = sys->Engine.Get();
  store_ = sys->StateStore.Get();
  auto [dialer, have_dialer] = sys->Dialer.GetOK();
  if (!have_dialer || !dialer) return Errorf("dialer to NewLocalBackend must be set");
  // Later steps call the monitor without a null check, so its absence has to end construction
  // here.
  if (!dialer->NetMon()) return Errorf("dialer to NewLocalBackend must have a NetMon");
  dialer_ = dialer;
  // The magic socket is optional; uses further down test for null first.
  const auto magic = sys->MagicSock.GetOK().first;
  health_ = sys->HealthTracker.GetOK().first;

  // The profile manager.
  std::string goos = envknob::String("QV_DEBUG_FAKE_GOOS");
  if (goos.empty()) goos = version::OS();
  // Applied last, so the flag wins over both the debug variable and the real system name: with the
  // variable set to "linux" and the flag given, goos is still empty.
  if (login_flags & kLoginStateKeysWithoutOS) goos.clear();
  profileGOOS_ = goos;
  auto pm = NewProfileManagerWithGOOS(store_, logf, health_, goos);
  if (!pm.ok()) return pm.error();

  // A store that reaches its storage over the network dials as the system.
  if (auto* ds = dynamic_cast<ipn::StateStoreDialerSetter*>(store_.get())) {
    // Captures the dialer alone, so the store's connections do not depend on the backend.
    ds->SetDialer([d = dialer_](const Context& ctx, const std::string& network, const std::string& addr) {
      return d->SystemDial(ctx, network, addr);
    });
  }
  envknob::LogCurrent(logf);
  // The node backend created below takes this context, so it has to exist first.
  std::tie(ctx_, ctxCancel_) = WithCancelCause(Background());
  auto* reg = sys->UserMetricsRegistry();
  metrics_.advertisedRoutes = usermetric::NewGauge(*reg, "corvaned_advertised_routes",
                                                   "Number of advertised network routes (e.g. by a subnet router)");
  metrics_.approvedRoutes = usermetric::NewGauge(*reg, "corvaned_approved_routes",
                                                 "Number of approved network routes (e.g. by a subnet router)");
  metrics_.serveBytesInbound = usermetric::NewMultiLabelMapWithRegistry<serveServiceLabel>(
      *reg, "corvaned_serve_inbound_bytes_total", "counter",
      "Bytes received from peers on Serve connections for Corvane Services, labeled by Corvane Service name.");
  metrics_.serveBytesOutbound = usermetric::NewMultiLabelMapWithRegistry<serveServiceLabel>(
      *reg, "corvaned_serve_outbound_bytes_total", "counter",
      "Bytes sent to peers on Serve connections for Corvane Services, labeled by Corvane Service name.");
  serve_ = newServeManager();
  SetListenerSettings(listenerSettings_);
  // Holds the clock, not the backend. A test that supplies its own clock thereby also controls the
  // five-minute interval of both loggers.
  auto now = [c = clock_] { return c->Now(); };
  keyLogf_ = logger::LogOnChange(logf, 5 * kMinute, now);
  statsLogf_ = logger::LogOnChange(logf, 5 * kMinute, now);
  polc_ = &sys->PolicyClientOrDefault();
  componentLogging_ = std::make_shared<componentDebugLogging>(logf_, clock_, store_, sys_, polc_);
  const auto bus = sys->Bus.Get();
  em_ = expiryManager::New(logf, bus, clock_);
  backendLogID_ = log_id;
  loginFlags_ = login_flags;
  {
    MutexLock l(mu_);
    pm_ = std::move(*pm);
    state_ = ipn::State::NoState;
  }
  sys->NoiseRoundTripper.Set(std::make_shared<noiseRoundTripper>(w));
  auto nb = std::make_shared<nodeBackend>(ctx_, logf, bus);
  // Has to precede the engine wiring and anything else that may call currentNode, which aborts
  // when none is installed.
  currentNodeAtomic_.Store(nb);
  nb->ready();
  {
    MutexLock l(mu_);
    wireEngineLocked();
  }
  // Resolvers get this function instead of a node backend, so each query uses the one current at
  // that moment. It returns null once the backend is gone.
  const currentNodeFunc cur = [w] {
    auto b = w.lock();
    return b ? b->currentNode() : nullptr;
  };
  dialer_->SetResolveZividEZU([cur, logf](const std::string& host, const std::string& network) {
    return resolveZividEZU(cur, host, network, logf);
  });
  if (auto [dns, ok] = sys->DNSManager.GetOK(); ok && dns && dns->Resolver()) {
    dns->Resolver()->SetZividEZUHosts(std::make_shared<zividEZUHosts>(cur));
  }
  // Comes before the extension host is told of the profile, so extensions start with preferences
  // that already include the configuration.
  if (sys->InitialConfig) {
    MutexLock l(mu_);
    if (Error err = initPrefsFromConfigLocked(*sys->InitialConfig)) return err;
  }
  auto host = ExtensionHost::New(logf, shared_from_this());
  if (!host.ok()) return Errorf("failed to create extension host: %w", host.error());
  extHost_ = *host;
  {
    MutexLock l(mu_);
    pm_->SetExtensionHost(extHost_.get());
    // The profile manager had its profile before the host was attached, so the starting profile is
    // announced by hand.
    extHost_->NotifyProfileChange(pm_->CurrentProfile(), pm_->CurrentPrefs(), false);
  }
  // Nothing after the policy watch fails.
  auto unregister = registerSysPolicyWatch();
  if (!unregister.ok()) return unregister.error();
  unregisterSysPolicyWatch_ = *unregister;
  // A filter that admits nothing until the first map.
  {
    const filter::AddrSet empty = prefixtable::IPSet::Builder().Build();
    auto f = filter::Filter::New({}, nullptr, empty, empty, nullptr, logf);
    // The same filter object serves ordinary and jailed traffic until a map brings real rules.
    setFilter(f);
    e_->SetJailedFilter(f);
    MutexLock l(mu_);
    setTCPPortsInterceptedLocked({});
  }
  e_->SetStatusCallback([w](const wgengine::Status* s, const Error& err) {
    if (auto b = w.lock()) b->setWgengineStatus(s, err);
  });
  {
    auto st = dialer_->NetMon()->InterfaceState();
    auto delta = netmon::NewChangeDelta(nullptr, st, Duration(0), false);
    MutexLock l(mu_);
    // Recorded even if no delta can be built, because refreshInterfaceState later compares the
    // live state with this one.
    interfaceState_ = st;
    if (!delta.ok()) {
      logf_("[unexpected] setting initial netmon state failed: %v", delta.error());
    } else {
      // The locked variant is needed here, as this block already holds mu_.
      linkChangeLocked(*delta);
    }
  }
  if (auto [tun, ok] = sys->Tun.GetOK(); ok && tun) {
    tun->PeerAPIPort = [w](const netip::Addr& ip) -> std::pair<uint16_t, bool> {
      auto b = w.lock();
      return b ? b->GetPeerAPIPort(ip) : std::pair<uint16_t, bool>{0, false};
    };
  } else {
    // Applied to a reference to a polymorphic class, typeid yields the dynamic type, so the log
    // names the concrete engine and not the interface.
    const wgengine::Engine& engine = *e_;
    logf_("[unexpected] failed to wire up PeerAPI port for engine %s", dynamicTypeName(&engine, typeid(engine)));
  }
  // Verbose logging a component was given until a time still to come.
  for (const char* c : kDebuggableComponents) {
    // The key for magicsock is "_debug_magicsock_until" and its value is in Unix seconds. A
    // missing or unreadable entry is skipped.
    auto until = ipn::ReadStoreInt(*store_, Sprintf("_debug_%s_until", c));
    if (!until.ok()) continue;
    const Time t = Time::Unix(*until, 0);
    // A time equal to now has already run out: with 1000 stored, logging resumes at 999 but not at
    // 1000.
    if (t.After(clock_->Now())) SetComponentDebugLogging(c, t);
  }
  // Handlers can run as soon as this subscribes, so the members they use, such as pm_, extHost_
  // and the filter, are set up first.
  subscribe();
  if (magic) {
    magic->SetNetInfoCallback([w](const corvcfg::NetInfo& ni) {
      if (auto b = w.lock()) b->setNetInfo(ni);
    });
  }
  if (hookInstallDriveRemoteSource.IsSet()) hookInstallDriveRemoteSource.GetOrNil()(*this);
  if (auto fs = driveRemoteFS()) fs->SetShares(driveShares_.GetShares());
  return Error();
}

void LocalBackend::wireEngineLocked() {
  const auto w = weak_from_this();
  // Looks the node backend up on each call, so installing another one later needs no new wiring of
  // the engine.
  const currentNodeFunc cur = [w] {
    auto b = w.lock();
    return b ? b->currentNode() : nullptr;
  };
  const logger::Logf logf = logf_;
  e_->SetPeerByIPPacketFunc([cur](const netip::Addr& ip) { return lookupPeerByIP(cur, ip); });
  e_->SetPeerConfigFunc([cur](const key::NodePublic& k) { return peerConfig(cur, k); });
  e_->SetPeerForIPFunc([cur, logf](const netip::Addr& ip) { return PeerForIP(cur, ip, logf); });
  e_->SetPeerSessionStateFunc([w](const key::NodePublic& k, wgengine::PeerWireGuardState st) {
    if (auto b = w.lock()) b->onPeerWireGuardState(st, k);
  });
  e_->SetNetLogSource(std::make_shared<netLogSource>(w));
  if (auto magic = sys_->MagicSock.GetOK().first) {
    // Weak for the same reason as the backend pointer: the engine's callback should not keep the
    // socket alive. Once the socket is gone, the peer gets an empty message.
    std::weak_ptr<magicsock::Conn> wm = magic;
    e_->SetPeerPriorityMessageOnEstablishmentFunc([wm](const key::NodePublic& k) {
      auto m = wm.lock();
      return m ? m->PriorityMessageForPeer(k) : std::vector<uint8_t>{};
    });
  }
  e_->SetWGPeerLookup([w](std::string_view s) -> std::optional<std::string> {
    auto b = w.lock();
    return b ? b->lookupPeerWireGuardString(s) : std::nullopt;
  });
}

// The handlers lock the weak pointer for each event, so an event that arrives after the backend is
// gone does nothing.
void LocalBackend::subscribe() {
  const auto w = weak_from_this();
  eventClient_ = sys_->Bus.Get()->Client("ipnlocal.LocalBackend");
  eventbus::SubscribeFunc<corvcfg::ClientVersion>(eventClient_, [w](const corvcfg::ClientVersion& v) {
    if (auto b = w.lock()) b->onClientVersion(v);
  });
  eventbus::SubscribeFunc<controlclient::AutoUpdate>(eventClient_, [w](const controlclient::AutoUpdate& au) {
    if (auto b = w.lock()) b->onCorvnetDefaultAutoUpdate(au.Value);
  });
  eventbus::SubscribeFunc<netmon::ChangeDelta>(eventClient_, [w](const netmon::ChangeDelta& d) {
    if (auto b = w.lock()) b->linkChange(d);
  });
  // Must come after the subscription above. In the opposite order, a change falling between the
  // two calls would be neither compared here nor delivered.
  refreshInterfaceState();
  eventbus::SubscribeFunc<health::Change>(eventClient_, [w](const health::Change& c) {
    if (auto b = w.lock()) b->onHealthChange(c);
  });
  eventbus::SubscribeFunc<PortlistServices>(eventClient_, [w](const PortlistServices& ps) {
    if (auto b = w.lock()) b->setPortlistServices(ps.Services);
  });
  subscribeAppConnector();
  eventbus::SubscribeFunc<magicsock::HomeZUZUChanged>(eventClient_, [w](const magicsock::HomeZUZUChanged& c) {
    if (auto b = w.lock()) b->onHomeZUZUUpdate(c);
  });
}

// Takes no lock. The shared pointer keeps the result usable after another node backend is
// installed, so code that makes several related lookups should call this once and keep the result.
std::shared_ptr<nodeBackend> LocalBackend::currentNode() {
  // Construction always installs one before anything can ask.
  auto nb = currentNodeAtomic_.Load();
  HV_CHECK(nb != nullptr, "ipnlocal: no current node backend");
  return nb;
}

namespace {

// The node backend as extensions see it.
class nodeBackendView final : public ipnext::NodeBackend {
 public:
  // Forwards to one fixed node backend and keeps it alive for as long as an extension holds the
  // view.
  explicit nodeBackendView(std::shared_ptr<nodeBackend> nb) : nb_(std::move(nb)) {}
  std::vector<corvcfg::NodeView> AppendMatchingPeers(std::vector<corvcfg::NodeView> base,
                                                     const PeerPredicate& pred) override {
    return nb_->AppendMatchingPeers(std::move(base), pred);
  }
  std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() override { return nb_->ZUZUMap(); }
  std::string PeerAPIBase(const corvcfg::NodeView& peer) override { return nb_->PeerAPIBase(peer); }
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) override { return nb_->PeerCaps(src); }
  bool PeerHasCap(const corvcfg::NodeView& peer, const corvcfg::peercap::Cap& cap) override {
    return nb_->PeerHasCap(peer, cap);
  }
  bool PeerHasPeerAPI(const corvcfg::NodeView& peer) override { return nb_->PeerHasPeerAPI(peer); }
  std::vector<corvcfg::NodeView> Peers() override { return nb_->Peers(); }
  corvcfg::NodeView Self() override { return nb_->Self(); }

 private:
  const std::shared_ptr<nodeBackend> nb_;
};

}  // namespace

// The view is bound to the node backend current at this call and does not follow a later one, so
// extensions should ask again instead of storing it for long.
std::shared_ptr<ipnext::NodeBackend> LocalBackend::NodeBackend() {
  return std::make_shared<nodeBackendView>(currentNode());
}

// Makes a new proxy on each call, so two results are different objects that reach the same
// backend.
std::shared_ptr<controlclient::Observer> LocalBackend::controlObserver() {
  return std::make_shared<observerProxy>(weak_from_this());
}

std::shared_ptr<controlclient::Pinger> LocalBackend::controlPinger() {
  return std::make_shared<observerProxy>(weak_from_this());
}

void LocalBackend::checkNotReentered(const char* method) const {
  // A callback made on the thread that holds mu_ would block on itself at its next lock. Ending
  // the process with the method's name shows the cause, where a hang would not.
  if (mu_.HeldByCurrentThread()) {
    Fatal(Sprintf("ipnlocal: %s called back with the backend lock held", method));
  }
}

// Lets code that holds mu_ start work that needs to lock it. The backend stays alive while fn
// runs, and a task that starts too late does nothing. Use the reference passed to fn; a captured
// this would bypass that check.
void LocalBackend::goTracked(std::function<void(LocalBackend&)> fn) {
  goTracker_.Start([w = weak_from_this(), fn = std::move(fn)] {
    if (auto b = w.lock()) fn(*b);
  });
}

// Before the profile manager is installed the view is empty, so callers test Valid() first, as
// linkChangeLocked does.
ipn::PrefsView LocalBackend::currentPrefsLocked() { return pm_ ? pm_->CurrentPrefs() : ipn::PrefsView(); }

// Hands one immutable filter to the node backend, the engine and, if there is one, the magic
// socket. Going through here keeps the three in step; a filter set on one of them directly would
// leave the others with the old rules.
void LocalBackend::setFilter(std::shared_ptr<const filter::Filter> f) {
  currentNode()->filterAtomic.Store(f);
  e_->SetFilter(f);
  if (auto magic = sys_->MagicSock.GetOK().first) magic->SetFilter(f);
}

}  // namespace halvern::ipnlocal
