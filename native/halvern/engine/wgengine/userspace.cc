#include "wgengine/userspace.h"

#include <utility>

#include "control/controlknobs/adapters.h"
#include "feature/feature.h"
#include "net/qvtun/fake_tun.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

namespace halvern::wgengine {
namespace {

clientmetric::Metric* MetricNumMajorChanges() {
  static clientmetric::Metric* m = clientmetric::NewCounter("wgengine_major_changes");
  return m;
}

clientmetric::Metric* MetricNumMinorChanges() {
  static clientmetric::Metric* m = clientmetric::NewCounter("wgengine_minor_changes");
  return m;
}

constexpr int kTunEventUp = 1;
constexpr int kTunEventDown = 2;

// What construction created so far, closed in creation order on failure,
// after `first` (which marks the engine closing so its watchers stay still).
class CloseOnFailure {
 public:
  explicit CloseOnFailure(std::function<void()> first) : first_(std::move(first)) {}
  ~CloseOnFailure() {
    if (!armed_) return;
    first_();
    for (auto& f : closers_) f();
  }
  void Add(std::function<void()> f) { closers_.push_back(std::move(f)); }
  void Disarm() { armed_ = false; }

 private:
  const std::function<void()> first_;
  std::vector<std::function<void()>> closers_;
  bool armed_ = true;
};

// The device may already be closing itself on its own task (its TUN or
// bind failed), where a second Close returns at once: wait for the end, so
// nothing of it runs after the engine is gone.
void CloseDevice(wireguard::Device& dev) {
  dev.Close();
  dev.Wait().Recv();
}

}  // namespace

feature::Hook<std::shared_ptr<NetLogger>(const NetLoggerDeps&)> HookNewNetLogger;

const Error& ErrNoChanges() {
  static const Error* e = new Error(Error::New("no changes made to Engine config"));
  return *e;
}

const Error& ErrEngineClosing() {
  static const Error* e = new Error(Error::New("engine closing; no status"));
  return *e;
}

UserspaceEngine::UserspaceEngine(logger::Logf logf, const Config& conf)
    : logf_(std::move(logf)),
      event_bus_(conf.EventBus),
      clock_(conf.Clock ? conf.Clock : std::make_shared<qvtime::StdClock>()),
      router_(conf.Router),
      dialer_(conf.Dialer),
      conf_listen_port_(conf.ListenPort),
      control_knobs_(conf.ControlKnobs),
      health_(conf.HealthTracker),
      reconfigure_vpn_(conf.ReconfigureVPN) {
  is_local_addr_.Store(ipset::NewContainsIPFunc({}));
  is_dns_ip_over_corvane_.Store(ipset::NewContainsIPFunc({}));
}

UserspaceEngine::~UserspaceEngine() = default;

Result<std::shared_ptr<Engine>> NewUserspaceEngine(logger::Logf logf, Config conf) {
  if (!conf.Metrics) {
    return Error::New("NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry");
  }
  if (!conf.Tun) {
    logf("[v1] using fake (no-op) tun device");
    conf.Tun = qvtun::NewFake();
  }
  if (!conf.Router) {
    logf("[v1] using fake (no-op) OS network configurator");
    conf.Router = router::NewFake(logf);
  }
  if (!conf.DNS) {
    logf("[v1] using fake (no-op) DNS configurator");
    conf.DNS = std::make_shared<dns::noopManager>();
  }
  if (!conf.Dialer) {
    conf.Dialer = std::make_shared<qvdial::Dialer>();
    conf.Dialer->Logf = logf;
    if (conf.EventBus) conf.Dialer->SetBus(conf.EventBus);
  }

  // The DNS manager needs a tracker; without one given, the engine's
  // signals go to a tracker nobody reads.
  if (!conf.HealthTracker) conf.HealthTracker = health::NewTracker(conf.EventBus);

  auto tsdev = qvtun::Wrapper::Wrap(logf, conf.Tun, *conf.Metrics, conf.EventBus);
  std::shared_ptr<UserspaceEngine> e(new UserspaceEngine(logf, conf));
  e->tundev_ = tsdev;
  // Declared after the engine, so the parts close while it still lives.
  CloseOnFailure closers([ue = e.get()] {
    MutexLock l(ue->mu_);
    ue->closing_ = true;
  });
  closers.Add([tsdev] { tsdev->Close(); });
  if (!conf.BIRDSocket.empty()) {
    return Error::New("wgengine: Config.BIRDSocket set but the feature/bird package is not linked in");
  }

  if (conf.NetMon) {
    e->net_mon_ = conf.NetMon;
  } else {
    auto mon = netmon::Monitor::New(conf.EventBus, logf);
    if (!mon.ok()) return mon.error();
    e->net_mon_ = *mon;
    e->net_mon_owned_ = true;
    closers.Add([mon = *mon] { mon->Close(); });
  }

  auto name = conf.Tun->Name();
  e->tun_name_ = name.ok() ? *name : std::string();
  conf.Dialer->SetTUNName(e->tun_name_);
  conf.Dialer->SetNetMon(e->net_mon_);
  if (conf.EventBus) conf.Dialer->SetBus(conf.EventBus);

  e->link_sel_ = std::make_shared<FwdDNSLinkSelector>(e, e->tun_name_);
  auto dns_dialer = std::make_shared<resolver::Dialer>();
  dns_dialer->NetMon = e->net_mon_;
  dns_dialer->Dial.UserDial = [d = conf.Dialer](const Context& ctx, const std::string& network,
                                                const std::string& address) {
    return d->UserDial(ctx, network, address);
  };
  dns_dialer->Dial.SystemDial = [d = conf.Dialer](const Context& ctx, const std::string& network,
                                                  const std::string& address) {
    return d->SystemDial(ctx, network, address);
  };
  dns_dialer->Dial.UseNetstackForIP = conf.Dialer->UseNetstackForIP;
  dns_dialer->Dial.NetstackDialUDP = conf.Dialer->NetstackDialUDP;
  dns_dialer->Dial.PeerAPIClient = conf.Dialer->PeerAPIHTTPClient();
  e->dns_ = dns::Manager::New(logf, conf.DNS, conf.HealthTracker, dns_dialer, e->link_sel_,
                              controlknobs::DNSKnobs(conf.ControlKnobs), conf.EventBus, version::OS());

  const auto state = e->net_mon_->InterfaceState();
  logf("link state: %+v", state ? state->String() : std::string("<nil>"));

  std::weak_ptr<UserspaceEngine> weak = e;
  magicsock::Options mopts;
  mopts.EventBus = conf.EventBus;
  mopts.Logf = logf;
  mopts.Port = conf.ListenPort;
  mopts.NetMon = e->net_mon_;
  mopts.HealthTracker = conf.HealthTracker;
  mopts.Metrics = conf.Metrics.get();
  mopts.ZuzuAppName = conf.ZUZUAppName;
  mopts.ExtraRootCAs = conf.ExtraRootCAs;
  mopts.OnZUZURecv = conf.OnZUZURecv;
  mopts.ControlKnobs = conf.ControlKnobs;
  mopts.DiscoPrivateKey = conf.ForceDiscoKey;
  mopts.Clock = e->clock_;
  mopts.ZuzuActiveFunc = [weak] {
    if (auto ue = weak.lock()) ue->RequestStatus();
  };
  mopts.EndpointsFunc = [weak](const std::vector<corvcfg::Endpoint>& eps) {
    if (auto ue = weak.lock()) ue->SetEndpoints(eps);
  };
  mopts.IdleFunc = [tsdev] { return tsdev->IdleDuration(); };
  auto conn = magicsock::Conn::New(std::move(mopts));
  if (!conn.ok()) return Errorf("wgengine: %v", conn.error());
  e->magic_conn_ = *conn;
  closers.Add([c = *conn] { c->Close(); });

  e->magic_conn_->SetNetworkUp(state && state->AnyInterfaceUp());

  if (const auto& make_netlogger = HookNewNetLogger.GetOrNil()) {
    e->netlogger_ = make_netlogger(NetLoggerDeps{
        .Logf = logf,
        .Tun = tsdev,
        .MagicConn = e->magic_conn_,
        .NetMon = e->net_mon_,
        .Health = conf.HealthTracker,
        .Bus = conf.EventBus,
        .LogSource = [weak] {
          auto ue = weak.lock();
          return ue ? ue->net_log_source_.Load() : nullptr;
        }});
  }

  if (auto k = e->magic_conn_->DiscoPublicKey(); !k.IsZero()) tsdev->SetDiscoKey(k);

  if (conf.RespondToPing) {
    tsdev->PostFilterPacketInboundFromWireGuard = [weak](packet::Parsed& p, qvtun::Wrapper& w, gro::GRO* g) {
      auto ue = weak.lock();
      return std::make_pair(ue ? ue->EchoRespondToAll(p, w) : filter::Response::kAccept, g);
    };
  }
  tsdev->PreFilterPacketOutboundToWireGuardEngineIntercept = [weak](packet::Parsed& p, qvtun::Wrapper& w) {
    auto ue = weak.lock();
    return ue ? ue->HandleLocalPackets(p, w) : filter::Response::kAccept;
  };
  if (tsdev->PreFilterPacketInboundFromWireGuard) return Error::New("unexpected PreFilterIn already set");
  if (tsdev->PostFilterPacketOutboundToWireGuard) return Error::New("unexpected PostFilterOut already set");
  e->conn_reject_ = PendingOpenTracker::New(
      e->mu_, logf, e->clock_,
      PendOpenLookups{
          .peer_for_ip =
              [weak](const netip::Addr& ip) {
                auto ue = weak.lock();
                auto pip = ue ? ue->peerForIP(ip) : std::nullopt;
                return pip ? pip->Node : corvcfg::NodeView();
              },
          .wg_has_peer = [weak](const key::NodePublic& k) {
            auto ue = weak.lock();
            return ue && ue->PeerByKey(k) != nullptr;
          },
          .last_recv_activity = [weak](const key::NodePublic& k) {
            auto ue = weak.lock();
            return ue ? ue->magic_conn_->LastRecvActivityOfNodeKey(k) : std::string();
          }});
  e->conn_reject_->InstallHooks(*tsdev);

  e->wg_logger_ = wglog::NewLogger(logf, [weak](std::string_view peer) -> std::pair<std::string, bool> {
    auto ue = weak.lock();
    if (!ue) return {std::string(), false};
    auto fn = ue->wg_peer_lookup_.Load();
    if (!fn) return {std::string(), false};
    auto s = fn(peer);
    return s ? std::make_pair(*s, true) : std::make_pair(std::string(), false);
  });

  tsdev->OnQVMPPongReceived = [weak](const packet::QVMPPongReply& pong) {
    if (auto ue = weak.lock()) ue->HandleQVMPPong(pong);
  };
  tsdev->OnICMPEchoResponseReceived = [weak](const packet::Parsed& p) {
    auto ue = weak.lock();
    return ue && ue->HandleICMPEchoResponse(p);
  };
  tsdev->Start();

  logf("Creating WireGuard device...");
  e->wgdev_ = wgcfg::NewDevice(tsdev, e->magic_conn_->Bind(), e->wg_logger_->DeviceLogger());
  e->wgdev_->SetPriorityMessageFunc((*conn)->PriorityMessageHook());
  closers.Add([dev = e->wgdev_] { CloseDevice(*dev); });
  closers.Add([logf, c = *conn] {
    if (Error err = c->Close()) logf("error closing magicconn: %v", err);
  });

  e->StartWatchers();

  logf("Bringing WireGuard device up...");
  if (Error err = e->wgdev_->Up()) return Errorf("wgdev.Up: %w", err);
  logf("Bringing router up...");
  if (Error err = e->router_->Up()) return Errorf("router.Up: %w", err);
  logf("Clearing router settings...");
  if (Error err = e->router_->Set(nullptr)) return Errorf("router.Set(nil): %w", err);

  e->event_client_ = conf.EventBus->Client("userspaceEngine");
  eventbus::SubscribeFunc<netmon::ChangeDelta>(e->event_client_, [weak](const netmon::ChangeDelta& d) {
    if (auto ue = weak.lock()) ue->OnLinkChange(d);
  });
  logf("Starting network monitor...");
  e->net_mon_->Start();

  if (conf.SetSubsystem) {
    conf.SetSubsystem(tsdev);
    conf.SetSubsystem(e->magic_conn_);
    conf.SetSubsystem(e->dns_);
    conf.SetSubsystem(e->router_);
    conf.SetSubsystem(e->dialer_);
    conf.SetSubsystem(e->net_mon_);
    if (conf.ExtraSubsystem) conf.SetSubsystem(*conf.ExtraSubsystem);
  }

  eventbus::SubscribeFunc<events::DiscoKeyAdvertisement>(
      e->event_client_, [weak](const events::DiscoKeyAdvertisement& ad) {
        if (auto ue = weak.lock()) ue->OnDiscoKeyAdvertisement(ad);
      });

  logf("Engine created.");
  closers.Disarm();
  return std::shared_ptr<Engine>(e);
}

void UserspaceEngine::StartWatchers() {
  // Both hold the engine weakly and end once it closed: the wrapper closes
  // its event queue, and Close closes wait_ch_.
  std::weak_ptr<UserspaceEngine> weak = weak_from_this();
  GoDetached("wgengine-tunevents", [weak, events = tundev_->EventsUpDown(), logf = logf_] {
    bool up = false;
    int ev = 0;
    while (events.Recv(&ev)) {
      if ((ev & kTunEventUp) && !up) {
        logf("external route: up");
        if (auto ue = weak.lock()) ue->RequestStatus();
        up = true;
      }
      if ((ev & kTunEventDown) && up) {
        logf("external route: down");
        if (auto ue = weak.lock()) ue->RequestStatus();
        up = false;
      }
    }
  });
  GoDetached("wgengine-devclosed", [weak, done = wait_ch_, dev_closed = wgdev_->Wait(), logf = logf_] {
    if (Select(Recv(done), Recv(dev_closed)) == 0) return;
    auto ue = weak.lock();
    if (!ue) return;
    {
      MutexLock l(ue->mu_);
      if (ue->closing_) return;
    }
    logf("Closing the engine because the WireGuard device has been closed...");
    ue->Close();
  });
}

void UserspaceEngine::OnLinkChange(const netmon::ChangeDelta& delta) {
  if (const auto& f = feature::HookProxyInvalidateCache.GetOrNil()) f();
  std::weak_ptr<UserspaceEngine> weak = weak_from_this();
  link_change_queue_.Add([weak, delta] {
    if (auto ue = weak.lock()) ue->LinkChange(delta);
  });
}

void UserspaceEngine::LinkChange(const netmon::ChangeDelta& delta) {
  const bool up = delta.CurrentState() && delta.AnyInterfaceUp();
  const bool major = delta.RebindLikelyRequired;
  if (up && major) {
    logf_("LinkChange: major, rebinding: %v", delta.StateDesc());
  } else if (up) {
    logf_("[v1] LinkChange: minor");
  } else {
    logf_("LinkChange: all links down; pausing: %v", delta.StateDesc());
  }
  health_.SetAnyInterfaceUp(up);

  if (up && major) {
    std::optional<dns::Config> applied;
    {
      MutexLock l(wg_lock_);
      applied = last_dns_config_;
    }
    if (applied) {
      if (Error err = dns_->Set(*applied)) {
        logf_("wgengine: error setting DNS config after major link change: %v", err);
      } else if (reconfigure_vpn_) {
        if (Error verr = reconfigure_vpn_()) {
          logf_("wgengine: error reconfiguring VPN after major link change: %v", verr);
        } else {
          logf_("wgengine: set DNS config again after major link change");
        }
      }
    }
  }

  magic_conn_->SetNetworkUp(up);
  (major ? MetricNumMajorChanges() : MetricNumMinorChanges())->Add(1);
  if (!up) return;
  if (major) magic_conn_->Rebind();
  magic_conn_->ReSTUN(major ? "link-change-major" : "link-change-minor");
}

void UserspaceEngine::OnDiscoKeyAdvertisement(const events::DiscoKeyAdvertisement& ad) {
  logf_("[v1] wgengine: got QVMP disco key advertisement from %v via eventbus", ad.Src);
  auto pip = peerForIP(ad.Src);
  if (!pip) {
    logf_("wgengine: no peer found for %v", ad.Src);
    return;
  }
  magic_conn_->HandleDiscoKeyAdvertisement(pip->Node, ad.Key);
}

void UserspaceEngine::Close() {
  // Closing the client first stops the change and advertisement handlers;
  // the queue then finishes the change it is running, within 5 s.
  if (event_client_) event_client_->Close();
  {
    auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
    link_change_queue_.ShutdownAndWait(ctx);
    cancel();
  }
  {
    MutexLock l(mu_);
    if (closing_) return;
    closing_ = true;
  }
  magic_conn_->Close();
  if (net_mon_owned_) net_mon_->Close();
  dns_->Down();
  router_->Close();
  CloseDevice(*wgdev_);
  tundev_->Close();
  wait_ch_.Close();
  if (netlogger_) netlogger_->Shutdown();
}

void UserspaceEngine::ProbeLocks() {
  { MutexLock l(mu_); }
  { MutexLock l(wg_lock_); }
}

void UserspaceEngine::InstallCaptureHook(packet::CaptureCallback cb) {
  tundev_->InstallCaptureHook(cb);
  magic_conn_->InstallCaptureHook(std::move(cb));
}

Result<Status> UserspaceEngine::ResetAndStop() {
  wgcfg::Config cfg;
  router::Config router_cfg;
  dns::Config dns_cfg;
  if (Error err = Reconfig(cfg, &router_cfg, &dns_cfg); err && !Is(err, ErrNoChanges())) return err;
  return getStatus();
}

void UserspaceEngine::SetEndpoints(const std::vector<corvcfg::Endpoint>& eps) {
  {
    MutexLock l(mu_);
    endpoints_ = eps;
  }
  RequestStatus();
}

void UserspaceEngine::SetSelfNode(corvcfg::NodeView self) {
  MutexLock l(mu_);
  self_node_ = std::move(self);
}

void UserspaceEngine::SetStatusCallback(StatusCallback cb) {
  MutexLock l(mu_);
  status_callback_ = std::move(cb);
}

}  // namespace halvern::wgengine
