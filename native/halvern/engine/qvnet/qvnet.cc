// File: qvnet/qvnet.cc
//
// Assembly, start, Up and shutdown of the embeddable server.
#include "qvnet/qvnet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "feature/acme/extension.h"
#include "feature/c2n/c2n.h"
#include "feature/wakeonlan/wakeonlan.h"
#include "feature/portmapper/portmapper.h"
#include "feature/corvdrop/extension.h"
#include "feature/feature.h"
#include "feature/netlog/netlog.h"
#include "feature/oauthkey/oauthkey.h"
#include "feature/useproxy/useproxy.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/network_lock_qka.h"
#include "ipn/ipnlocal/peer_lookup.h"
#include "types/logger/lines.h"
#include "wgengine/userspace.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"
#include "logpolicy/config.h"
#include "logpolicy/transport.h"
#include "logtail/filch/filch.h"
#include "logtail/logger.h"
#include "net/httpserve/httpserve.h"
#include "net/memnet/listener.h"
#include "net/netio/fd.h"
#include "net/netio/mkdir_all.h"
#include "net/tlsconn/certificate.h"
#include "qvnet/internal.h"
#include "qvtime/clock.h"

#ifndef HALVERN_LOG_COLLECTION
#define HALVERN_LOG_COLLECTION "qvnet.log.corvane.invalid"
#endif
#ifndef HALVERN_LOG_ENDPOINT
#define HALVERN_LOG_ENDPOINT ""
#endif

namespace halvern::qvnet {
namespace {

constexpr std::string_view kLocalAPIAddr = "local-corvaned.sock:80";
constexpr Duration kAuthLoopWake = std::chrono::seconds(5);
constexpr Duration kCloseLimit = std::chrono::seconds(5);

// "qvnet" when the executable's path is unknown.
std::string programName() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "qvnet";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base.empty() ? "qvnet" : base;
}

Result<std::string> userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] != '\0') return std::string(x);
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return std::string(h) + "/.config";
  return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

std::shared_ptr<const ipnauth::Actor> selfActor() {
  return std::shared_ptr<const ipnauth::Actor>(std::shared_ptr<void>(), &ipnauth::Self());
}

bool isNotExist(const Error& err) {
  const auto* os = As<netio::OSError>(err);
  return os != nullptr && os->errno_value() == ENOENT;
}

// The first variable of names that is set, with its name.
std::pair<std::string, std::string> firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && v[0] != '\0') return {n, v};
  }
  return {};
}

// Route groups and features, once per process.
std::once_flag register_once;

}  // namespace

std::shared_ptr<qvtime::Clock> serverClock() {
  static const auto c = std::make_shared<qvtime::StdClock>();
  return c;
}

Server::Server() : reg_(std::make_shared<registry>()) {}

Server::~Server() { (void)Close(); }

Error Server::Start() {
  hostinfo::SetPackage("qvnet");
  std::call_once(initOnce_, [this] {
    auto [ctx, cancel] = WithCancel(Background());
    shutdownCtx_ = ctx;
    shutdownCancel_ = cancel;
    reg_->shutdown = ctx.Done();
    if (Error err = start()) {
      initErr_ = Errorf("qvnet: %w", err);
      return;
    }
    started_ = true;
  });
  return initErr_;
}

Error Server::start() {
  // Closing actions in the order they were added; engine and stack first,
  // so a failed start leaves nothing running.
  std::vector<std::function<void()>> pool;
  bool ok = false;
  struct Cleanup {
    std::vector<std::function<void()>>& pool;
    bool& ok;
    Server* s;
    ~Cleanup() {
      if (ok) return;
      if (s->netstack_) (void)s->netstack_->Close();
      if (s->engine_) s->engine_->Close();
      for (auto& f : pool) f();
      if (s->sys_) {
        if (auto [bus, set] = s->sys_->Bus.GetOK(); set && bus) bus->Close();
      }
    }
  } cleanup{pool, ok, this};

  const std::string prog = programName();
  hostname_ = Hostname.empty() ? prog : Hostname;
  rootPath_ = Dir;
  // Lines go to the log upload client (once there is one), then to the
  // embedder's functions.
  userLogf_ = logger::Logf([this](std::string_view format, logger::Args args) {
    std::string line;
    fmt_internal::Format(line, format, args, nullptr);
    if (logtail_) (void)logtail_->Write(line);
    if (UserLogf) {
      UserLogf("%s", line);
    } else {
      logger::StdLog(line);
    }
  });
  reg_->logf = userLogf_;
  engineLogf_ = logger::Logf([this](std::string_view format, logger::Args args) {
    if (!logtail_ && !Logf) return;
    std::string line;
    fmt_internal::Format(line, format, args, nullptr);
    if (logtail_) (void)logtail_->Write(line);
    if (Logf) Logf("%s", line);
  });

  if (Store && dynamic_cast<ipn::store::mem::Store*>(Store.get()) != nullptr && !Ephemeral) {
    return Error::New("in-memory store is only supported for Ephemeral nodes");
  }
  if (rootPath_.empty()) {
    Result<std::string> confDir = userConfigDir();
    if (!confDir.ok()) return confDir.error();
    rootPath_ = *confDir + "/qvnet-" + prog;
  }
  (void)netio::MkdirAll(rootPath_, 0700);
  struct stat st {};
  if (::stat(rootPath_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("%v is not a directory", rootPath_);
  }
  sys_ = qvd::NewSystem();
  if (!extra_root_cas.empty()) {
    Result<std::shared_ptr<tlsconn::CertPool>> pool_r = tlsconn::CertPool::FromPEM(extra_root_cas);
    if (!pool_r.ok()) return Errorf("extra root CAs: %w", pool_r.error());
    sys_->ExtraRootCAs = *pool_r;
  }
  const std::shared_ptr<eventbus::Bus> bus = sys_->Bus.Get();

  // Logging.
  {
    const std::string confPath = rootPath_ + "/corvaned.log.conf";
    const std::string collection = HALVERN_LOG_COLLECTION;
    logpolicy::Config lc;
    Result<logpolicy::Config> read = logpolicy::ConfigFromFile(confPath);
    if (read.ok()) {
      lc = *read;
    } else if (isNotExist(read.error())) {
      lc = logpolicy::NewConfig(collection);
      if (Error err = lc.Save(confPath)) return Errorf("logpolicy.Config.Save for %v: %w", confPath, err);
    } else {
      return Errorf("logpolicy.LoadConfig for %v: %w", confPath, read.error());
    }
    if (Error err = lc.Validate(collection)) return Errorf("logpolicy.Config.Validate for %v: %w", confPath, err);
    logid_ = lc.PublicID;
    if (!DisableLogtail) {
      Result<std::unique_ptr<filch::Filch>> buf = filch::Filch::New(rootPath_ + "/corvaned", {});
      if (!buf.ok()) return Errorf("error creating filch: %w", buf.error());
      std::shared_ptr<filch::Filch> fb = std::move(*buf);
      pool.push_back([fb] { (void)fb->Close(); });
      logpolicy::TransportOptions topts;
      topts.Health = sys_->HealthTracker.Get();
      topts.Logf = engineLogf_;
      logtail::LoggerConfig cfg;
      cfg.collection = collection;
      cfg.private_id = lc.PrivateID;
      cfg.base_url = HALVERN_LOG_ENDPOINT;
      cfg.http_client = topts.New();
      cfg.discard_stderr = true;
      cfg.buffer = fb;
      cfg.event_bus = bus;
      std::shared_ptr<logtail::Logger> lt = logtail::NewLogger(std::move(cfg));
      pool.push_back([lt] { (void)lt->Shutdown(Background()); });
      logbuffer_ = fb;
      logtail_ = lt;
    }
  }

  Result<std::shared_ptr<netmon::Monitor>> mon = netmon::Monitor::New(bus, engineLogf_);
  if (!mon.ok()) return mon.error();
  netMon_ = *mon;
  pool.push_back([m = netMon_] { m->Close(); });
  dialer_ = std::make_shared<qvdial::Dialer>();
  dialer_->Logf = engineLogf_;
  dialer_->SetBus(bus);
  std::shared_ptr<router::Router> rtr;
  if (NewRouter) {
    Result<std::shared_ptr<router::Router>> r = NewRouter(engineLogf_, Tun, netMon_, sys_->HealthTracker.Get(), bus);
    if (!r.ok()) return Errorf("NewRouter: %w", r.error());
    rtr = *r;
  } else {
    rtr = router::NewFake(engineLogf_);
  }
  {
    wgengine::Config conf;
    conf.Tun = Tun;
    conf.Router = rtr;
    conf.DNS = DNS;
    conf.NetMon = netMon_;
    conf.HealthTracker = sys_->HealthTracker.Get();
    conf.Metrics = std::shared_ptr<usermetric::Registry>(std::shared_ptr<void>(), sys_->UserMetricsRegistry());
    conf.Dialer = dialer_;
    conf.ExtraRootCAs = sys_->ExtraRootCAs;
    conf.ControlKnobs = sys_->ControlKnobs();
    conf.ListenPort = Port;
    conf.EventBus = bus;
    conf.SetSubsystem = [s = sys_.get()](std::any v) { s->Set(v); };
    // The engine reads the flow-log hook when it is made.
    static std::once_flag netlog_once;
    std::call_once(netlog_once, netlogfeature::Init);
    Result<std::shared_ptr<wgengine::Engine>> e = wgengine::NewUserspaceEngine(engineLogf_, std::move(conf));
    if (!e.ok()) return e.error();
    engine_ = *e;
    pool.push_back([d = dialer_] { (void)d->Close(); });
    sys_->Set(engine_);
    sys_->HealthTracker.Get().SetMetricsRegistry(sys_->UserMetricsRegistry());
  }
  {
    Result<std::shared_ptr<netstack::Impl>> ns = netstack::Impl::Create(
        engineLogf_, sys_->Tun.Get(), engine_, sys_->MagicSock.Get(), dialer_, sys_->DNSManager.GetOK().first,
        std::shared_ptr<proxymap::Mapper>(std::shared_ptr<void>(), sys_->ProxyMapper()));
    if (!ns.ok()) return Errorf("netstack.Create: %w", ns.error());
    netstack_ = *ns;
    sys_->Tun.Get()->Start();
    sys_->Set(netstack_);
  }
  if (Tun) {
    netstack_->CheckLocalTransportEndpoints = true;
  } else {
    netstack_->ProcessLocalIPs = true;
  }
  netstack_->ProcessSubnets = true;
  netstack_->GetTCPHandlerForFlow = [this](const netip::AddrPort& src, const netip::AddrPort& dst) {
    return getTCPHandlerForFlow(src, dst);
  };
  netstack_->GetUDPHandlerForFlow = [this](const netip::AddrPort& src, const netip::AddrPort& dst) {
    return getUDPHandlerForFlow(src, dst);
  };
  netstack_->ForwardTCPDialTimeout = ForwardTCPDialTimeout;
  dialer_->UseNetstackForIP = [this](const netip::Addr& ip) {
    std::shared_ptr<ipnlocal::LocalBackend> lb = lb_;
    if (!lb) return false;
    return ipnlocal::PeerForIP([lb] { return lb->currentNode(); }, ip, engineLogf_).has_value();
  };
  dialer_->NetstackDialTCP = [this](const Context& ctx,
                                    const netip::AddrPort& dst) -> Result<std::shared_ptr<netio::Conn>> {
    auto [v4, v6] = CorvaneIPs();
    Result<std::shared_ptr<tcpip::TcpConn>> c = netstack_->DialContextTCPWithBind(ctx, dst.addr().Is6() ? v6 : v4, dst);
    if (!c.ok()) return c.error();
    return std::shared_ptr<netio::Conn>(*c);
  };
  dialer_->NetstackDialUDP = [this](const Context& ctx,
                                    const netip::AddrPort& dst) -> Result<std::shared_ptr<netio::Conn>> {
    auto [v4, v6] = CorvaneIPs();
    Result<std::shared_ptr<tcpip::UdpConn>> c = netstack_->DialContextUDPWithBind(ctx, dst.addr().Is6() ? v6 : v4, dst);
    if (!c.ok()) return c.error();
    return std::shared_ptr<netio::Conn>(*c);
  };
  if (!Store) {
    const std::string statePath = rootPath_ + "/corvaned.state";
    logf("qvnet running state path %s", statePath);
    Result<std::shared_ptr<ipn::StateStore>> st_r = ipn::store::New(engineLogf_, statePath);
    if (!st_r.ok()) return st_r.error();
    Store = *st_r;
  }
  sys_->Set(Store);
  // Extensions join a backend only when registered before it is made.
  std::call_once(register_once, [] {
    localapi::RegisterCoreRoutes();
    localapi::RegisterNetworkLockRoutes();
    localapi::RegisterNetworkRoutes();
    localapi::RegisterDebugRoutes();
    localapi::RegisterDriveRoutes();
    localapi::RegisterPolicyRoute();
    useproxy::Init();
    c2n::Init();
    wakeonlan::Init();
    portmapper::InitFeature();
    acme::Init();
    oauthkey::Init();
    corvdrop::Register();
    ipnlocal::RegisterNetworkLock();
    ipnlocal::LocalBackend::RegisterWebClient();
  });
  {
    controlclient::LoginFlags flags = ipnlocal::kLoginStateKeysWithoutOS;
    if (Ephemeral) flags |= controlclient::LoginEphemeral;
    Result<std::shared_ptr<ipnlocal::LocalBackend>> lb = ipnlocal::NewLocalBackend(engineLogf_, logid_, sys_.get(), flags);
    if (!lb.ok()) return Errorf("NewLocalBackend: %v", lb.error());
    lb_ = *lb;
    // Added at once (not after the stack starts), so a failing stack start
    // still shuts the backend down.
    pool.push_back([this] { std::call_once(lbShutdownOnce_, [this] { lb_->Shutdown(); }); });
    lb_->SetVarRoot(rootPath_);
    lb_->SetTCPHandlerForFunnelFlow(
        [this](const netip::AddrPort& src, uint16_t port) { return getTCPHandlerForFunnelFlow(src, port); });
    logf("qvnet starting with hostname %q, varRoot %q", hostname_, rootPath_);
  }
  if (Error err = netstack_->Start(std::any(std::shared_ptr<netstack::Backend>(lb_)))) {
    return Errorf("failed to start netstack: %w", err);
  }
  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Hostname = hostname_;
  prefs.WantRunning = true;
  if (!ControlURL.empty()) {
    prefs.ControlURL = ControlURL;
  } else if (auto [name, v] = firstEnv({"QV_CONTROL_URL"}); !name.empty()) {
    logf("qvnet: coordination server URL from $%s", name);
    prefs.ControlURL = v;
  }
  prefs.RunWebClient = RunWebClient;
  if (!AdvertiseTags.empty()) prefs.AdvertiseTags = AdvertiseTags;
  std::string authKey = AuthKey;
  if (authKey.empty()) {
    auto [name, v] = firstEnv({"QV_AUTHKEY", "QV_AUTH_KEY"});
    if (!name.empty()) logf("qvnet: auth key from $%s", name);
    authKey = v;
  }
  if (auto [resolve, set] = feature::HookResolveAuthKey.GetOk(); set) {
    std::string text = authKey;
    if (text.empty()) {
      text = ClientSecret;
      if (text.empty()) {
        auto [name, v] = firstEnv({"QV_CLIENT_SECRET"});
        if (!name.empty()) logf("qvnet: client secret from $%s", name);
        text = v;
      }
    }
    Result<std::string> k = resolve(shutdownCtx_, text, AdvertiseTags);
    if (!k.ok()) return Errorf("error resolving auth key: %w", k.error());
    authKey = *k;
  }
  {
    ipn::Options opts;
    opts.UpdatePrefs = prefs;
    opts.AuthKey = authKey;
    if (Error err = lb_->Start(opts)) return Errorf("starting backend: %w", err);
  }
  const ipn::State st0 = lb_->State();
  if (authKey.empty()) {
    if (st0 == ipn::State::NeedsLogin || force_login || envknob::boolOr("QVNET_FORCE_LOGIN", false)) {
      logf("LocalBackend state is %v; running StartLoginInteractive...", ipn::StateName(st0));
      if (Error err = lb_->StartLoginInteractiveAs(shutdownCtx_, nullptr)) {
        return Errorf("StartLoginInteractive: %w", err);
      }
    }
  } else if (st0 == ipn::State::NeedsLogin || st0 == ipn::State::Starting) {
    logf("auth key set; state is %v, waiting for cc.Login(LoginDefault) to complete (Up will block until Running)",
         ipn::StateName(st0));
  }
  authLoop_ = Go("qvnet-authloop", [this] { printAuthURLLoop(); });
  pool.push_back([this] {
    shutdownCancel_();
    authLoop_.Join();
  });
  auto handler = std::make_shared<localapi::Handler>();
  handler->PermitRead = true;
  handler->PermitWrite = true;
  handler->PermitCert = false;
  handler->Actor = selfActor();
  handler->set_backend(lb_)
      .set_logf(engineLogf_)
      .set_backend_log_id(logid_)
      .set_clock(serverClock())
      .set_event_bus(bus);
  localAPIListener_ = memnet::Listen(std::string(kLocalAPIAddr));
  localClient_ = std::make_shared<local::Client>();
  localClient_->dial = [ln = localAPIListener_](const Context& ctx, std::string_view network,
                                                 std::string_view address) { return ln->Dial(ctx, network, address); };
  lb_->ConfigureWebClient(localClient_);
  localAPIServer_ = std::make_unique<httpserve::Server>(
      localAPIListener_, [handler](httpapi::ResponseWriter& w, const httpapi::Request& r) { handler->ServeHTTP(w, r); },
      httpserve::Options{.log = logger::AsLines(userLogf_)}, [logf = userLogf_](const Error& err) {
        if (!Is(err, httpserve::ErrServerClosed())) logf("localapi serve error: %v", err);
      });
  pool.push_back([this] {
    localAPIServer_.reset();  // closes the listener as a server that is done
    (void)localAPIListener_->Close();
  });

  ok = true;
  return {};
}

void Server::printAuthURLLoop() {
  auto [ctx, cancel] = WithCancel(shutdownCtx_);
  const Chan<Unit> wake(1);
  Task watch = Go("qvnet-authwatch", [this, ctx = ctx, wake] {
    lb_->WatchNotificationsAs(ctx, selfActor(), ipn::NotifyInitialState, {},
                              [wake](const std::shared_ptr<const ipn::Notify>& n) {
                                if (n->State) (void)wake.TrySend(Unit{});
                                return true;
                              });
  });
  for (;;) {
    const ipn::State st = lb_->State();
    if (st != ipn::State::NoState && st != ipn::State::NeedsLogin) {
      logf("AuthLoop: state is %v; done", ipn::StateName(st));
      break;
    }
    ipnstate::StatusBuilder sb;
    lb_->UpdateStatus(sb);
    if (std::shared_ptr<ipnstate::Status> s = sb.Status(); s && !s->AuthURL.empty()) {
      logf("To start this qvnet server, restart with QV_AUTHKEY set, or go to: %s", s->AuthURL);
    }
    qvtime::Timer t = serverClock()->NewTimer(kAuthLoopWake);
    const int i = Select(Recv(t.C), Recv(wake), Recv(shutdownCtx_.Done()));
    t.ctl->Stop();
    if (i == 2) break;
  }
  cancel();
  watch.Join();
}

Result<ipnstate::Status> Server::Up(const Context& ctx) {
  if (Error err = Start()) return Errorf("qvnet.Up: %w", err);
  Result<std::shared_ptr<local::IPNBusWatcher>> w = localClient_->WatchIPNBus(ctx, ipn::NotifyInitialState);
  if (!w.ok()) return Errorf("qvnet.Up: %w", w.error());
  struct Closer {
    std::shared_ptr<local::IPNBusWatcher> w;
    ~Closer() { (void)w->Close(); }
  } closer{*w};
  for (;;) {
    Result<ipn::Notify> n = (*w)->Next();
    if (!n.ok()) return Errorf("qvnet.Up: %w", n.error());
    if (n->ErrMessage) return Errorf("qvnet.Up: backend: %s", *n->ErrMessage);
    if (n->State == std::optional(ipn::State::Running)) break;
  }
  Result<ipnstate::Status> status = localClient_->Status(ctx);
  if (!status.ok()) return Errorf("qvnet.Up: %w", status.error());
  if (!status->CorvaneIPs || status->CorvaneIPs->empty()) {
    // The backend's status may lack the node's own addresses; its network
    // map has them.
    auto [v4, v6] = CorvaneIPs();
    for (const netip::Addr& a : {v4, v6}) {
      if (!a.IsValid()) continue;
      if (!status->CorvaneIPs) status->CorvaneIPs.emplace();
      status->CorvaneIPs->push_back(a);
    }
  }
  if (!status->CorvaneIPs || status->CorvaneIPs->empty()) return Error::New("qvnet.Up: running, but no ip");

  std::vector<Error> errs;
  std::call_once(resetServeStateOnce_, [&] {
    ipn::ServeConfig empty;
    if (Error err = localClient_->SetServeConfig(ctx, &empty)) errs.push_back(Errorf("clearing serve config: %w", err));
    ipn::MaskedPrefs mp;
    mp.Prefs.AdvertiseServices = wire::List<std::string>(std::vector<std::string>{});
    mp.AdvertiseServicesSet = true;
    if (Result<ipn::Prefs> p = localClient_->EditPrefs(ctx, mp); !p.ok()) {
      errs.push_back(Errorf("clearing Service advertisements: %w", p.error()));
    }
  });
  if (!errs.empty()) return Errorf("qvnet.Up: %w", Error::Join(std::move(errs)));
  return status;
}

Error Server::Close() {
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    close();
  });
  if (!first) return Errorf("qvnet: %w", netio::ErrClosed());
  return {};
}

void Server::close() {
  // No start after Close; a start in progress is waited for.
  std::call_once(initOnce_, [this] { initErr_ = Errorf("qvnet: %w", netio::ErrClosed()); });
  std::vector<std::shared_ptr<listener>> open;
  {
    MutexLock l(reg_->mu);
    for (auto& [k, ln] : reg_->listeners) {
      if (std::find(open.begin(), open.end(), ln) == open.end()) open.push_back(ln);
    }
  }
  for (auto& ln : open) (void)ln->Close();
  if (!started_) return;
  // 2., 3.
  auto [ctx, cancel] = WithTimeout(Background(), kCloseLimit);
  Task logs = Go("qvnet-closelogs", [this, ctx = ctx] {
    if (logtail_) (void)logtail_->Shutdown(ctx);
    if (logbuffer_) (void)logbuffer_->Close();
  });
  Task api = Go("qvnet-closeapi", [this, ctx = ctx] { (void)localAPIServer_->Shutdown(ctx); });
  shutdownCancel_();
  authLoop_.Join();
  (void)netstack_->Close();
  std::call_once(lbShutdownOnce_, [this] { lb_->Shutdown(); });
  netMon_->Close();
  (void)dialer_->Close();
  (void)localAPIListener_->Close();
  logs.Join();
  api.Join();
  localAPIServer_.reset();
  if (auto [bus, set] = sys_->Bus.GetOK(); set && bus) bus->Close();
  cancel();
}

Result<local::Client*> Server::LocalClient() {
  if (Error err = Start()) return err;
  return localClient_.get();
}

std::pair<netip::Addr, netip::Addr> Server::CorvaneIPs() {
  std::shared_ptr<ipnlocal::LocalBackend> lb = lb_;
  if (!lb) return {};
  std::shared_ptr<const netmap::NetworkMap> nm = lb->NetMapNoPeers();
  if (!nm) return {};
  netip::Addr v4, v6;
  for (const netip::Prefix& p : nm->GetAddresses()) {
    if (p.addr().Is4()) {
      v4 = p.addr();
    } else if (p.addr().Is6()) {
      v6 = p.addr();
    }
  }
  return {v4, v6};
}

std::pair<netip::Addr, netip::Addr> Server::selfIPs() {
  if (self_ips_for_test) return self_ips_for_test();
  return CorvaneIPs();
}

}  // namespace halvern::qvnet
