/*
 * Builds and keeps the state of a coordination client: NewDirect checks the options, wires up DNS
 * cache, HTTPS client and bus publishers, and then runs the ordinary setters. The setters compare
 * under mu_, store on a change and mostly log after unlocking. Server contact goes in steps:
 * fetchServerKeys fills the two server keys over HTTPS, and getNoiseClient refuses to work until
 * the Noise key among them is known. It then creates one shared Noise client, which lives until a
 * successful Close drops it.
 */
#include "control/controlclient/direct.h"

#include "base/check.h"
#include "base/sprintf.h"
#include "control/controlclient/server_keys.h"
#include "control/qv2021/client.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "hostinfo/hostinfo.h"
#include "net/dnscache/dialer.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/httpclient/url.h"
#include "net/netutil/default_transport.h"
#include "net/tlsdial/tlsdial.h"
#include "types/wire/codec.h"

namespace halvern::controlclient {
namespace {

// The HTTPS client for the key fetch and pings over HTTPS: names resolve
// through dns_cache, every connection is watched for interception, TLS
// verifies against the system, the extra and the built-in roots, and
// HTTP/2 is offered.
std::shared_ptr<httpclient::Transport> NewHTTPSClient(const Options& opts, const std::string& server_url,
                                                       const std::shared_ptr<dnscache::Resolver>& dns_cache,
                                                       std::shared_ptr<std::atomic<bool>>* intercepted) {
  std::shared_ptr<httpclient::Transport> t = netutil::NewDefaultTransport();
  t->proxy = feature::HookProxyFromEnvironment.GetOrNil();
  if (feature::HookProxySetTransportGetProxyConnectHeader.IsSet()) {
    feature::HookProxySetTransportGetProxyConnectHeader.GetOrNil()(*t);
  }
  tlsconn::Config base;
  base.root_cas = opts.ExtraRootCAs;
  tlsconn::Config tls = tlsdial::Config(opts.HealthTracker, std::move(base));
  // Set on the finished config, since a transport with its own TLS config must list the protocols
  // to negotiate. The order is the preference: HTTP/2 first, HTTP/1.1 as the fallback.
  tls.next_protos = {"h2", "http/1.1"};
  t->tls_client_config = std::make_shared<const tlsconn::Config>(std::move(tls));

  // A URL that does not parse is no error here; the detector below then gets an empty host name.
  Result<httpclient::URL> u = httpclient::ParseURL(server_url);
  netx::DialFunc system_dial = [d = opts.Dialer](const Context& ctx, const std::string& network,
                                                 const std::string& address) {
    return d->SystemDial(ctx, network, address);
  };
  // The detector wraps the system dial and is itself wrapped by the caching dialer below, so it
  // sits on the connection side of name resolution. Its flag is handed out through intercepted,
  // and fetchServerKeys reads it after a failed fetch.
  auto [dial, flag] = makeScreenTimeDetectingDialFunc(std::move(system_dial), u.ok() ? u->Hostname() : "");
  *intercepted = flag;
  t->dial_context = [resolving = dnscache::Dialer(std::move(dial), dns_cache)](
                        const Context& ctx, std::string_view network, std::string_view address) {
    return resolving(ctx, std::string(network), std::string(address));
  };
  return t;
}

// The coordination client's own Noise client.
class QV2021NoiseClient final : public NoiseClient {
 public:
  explicit QV2021NoiseClient(std::shared_ptr<qv2021::Client> c) : c_(std::move(c)) {}
  Result<httpclient::Response> Do(httpclient::Request req) override { return c_->Do(std::move(req)); }
  // Reports success whatever happens, so with this client Direct::Close cannot take its early
  // error return; only an injected NoiseClient can cause that.
  Error Close() override {
    c_->Close();
    return Error();
  }

 private:
  const std::shared_ptr<qv2021::Client> c_;
};

// Log text such as "[{addr type} {addr type}]"; an empty list gives "[]".
std::string EndpointsText(const std::vector<corvcfg::Endpoint>& eps) {
  std::string out = "[";
  for (size_t i = 0; i < eps.size(); ++i) {
    out += Sprintf("%s{%v %v}", i ? " " : "", eps[i].Addr.String(), eps[i].Type.String());
  }
  return out + "]";
}

}  // namespace

// The string is allocated once and deliberately never freed, so the reference stays valid even
// while other static objects are destroyed at exit. A default URL that does not parse yields an
// empty host.
const std::string& defaultControlHost() {
  static const std::string& host = *new std::string([] {
    Result<httpclient::URL> u = httpclient::ParseURL(HALVERN_DEFAULT_CONTROL_URL);
    return u.ok() ? u->Hostname() : std::string();
  }());
  return host;
}

// The empty check matters: find("") succeeds at position 0, so an empty default host would
// otherwise match every URL. The match is a plain substring search, so the host also counts when
// it appears in the path.
bool namesDefaultControlHost(std::string_view server_url) {
  const std::string& host = defaultControlHost();
  return !host.empty() && server_url.find(host) != std::string_view::npos;
}

// The checks must come before the constructor runs, because its initializer list already
// dereferences opts.Dialer to get the monitor.
Result<std::shared_ptr<Direct>> NewDirect(const Options& opts) {
  if (opts.ServerURL.empty()) return Error::New("controlclient.New: no server URL specified");
  if (!opts.GetMachinePrivateKey) return Error::New("controlclient.New: no GetMachinePrivateKey specified");
  if (!opts.Dialer) return Error::New("controlclient.New: no Dialer specified");
  if (!opts.Dialer->NetMon()) return Error::New("controlclient.New: Dialer has nil NetMon");
  HV_CHECK(opts.Bus != nullptr, "controlclient.New: no Bus specified");

  // The constructor is private and this function is a friend; std::make_shared could not reach it.
  std::shared_ptr<Direct> c(new Direct(opts));
  c->control_client_id_ = nextControlClientID();
  if (opts.Hostinfo) {
    c->SetHostinfo(*opts.Hostinfo);
    // SetHostinfo discards the NetInfo inside the description, so it has to be stored by a call of
    // its own.
    if (opts.Hostinfo->NetInfo) c->SetNetInfo(*opts.Hostinfo->NetInfo);
  } else {
    c->SetHostinfo(hostinfo::New());
  }
  // An injected client needs a nonzero server key beside it: getNoiseClient tests the key before
  // it looks at noise_client_. A freshly generated key serves, as the injected client never
  // receives it.
  if (opts.NoiseTestClient) {
    MutexLock lk(c->mu_);
    c->noise_client_ = opts.NoiseTestClient;
    c->server_noise_key_ = key::NewMachine().Public();
  }
  // Registered once per process, but read again for each Direct whose URL names the default
  // service.
  static const std::function<bool()> panic_knob = envknob::RegisterBool("QV_PANIC_IF_HIT_MAIN_CONTROL");
  c->panic_on_use_ = namesDefaultControlHost(c->server_url_) && panic_knob();
  c->bus_client_ = opts.Bus->Client("controlClient.direct");
  c->client_version_pub_ = eventbus::Publish<corvcfg::ClientVersion>(c->bus_client_);
  c->auto_update_pub_ = eventbus::Publish<AutoUpdate>(c->bus_client_);
  c->control_time_pub_ = eventbus::Publish<ControlTime>(c->bus_client_);
  return c;
}

Direct::Direct(const Options& opts)
    : dialer_(opts.Dialer),
      control_knobs_(opts.ControlKnobs ? opts.ControlKnobs : std::make_shared<controlknobs::Knobs>()),
      server_url_(opts.ServerURL),
      clock_(opts.Clock ? opts.Clock : std::make_shared<qvtime::StdClock>()),
      logf_(opts.Logf ? opts.Logf : logger::FromLines(logger::StdLog)),
      net_mon_(opts.Dialer->NetMon()),
      health_(opts.HealthTracker),
      extra_root_cas_(opts.ExtraRootCAs),
      get_machine_priv_key_(opts.GetMachinePrivateKey),
      debug_flags_(opts.DebugFlags),
      pinger_(opts.Pinger),
      pop_browser_(opts.PopBrowserURL),
      polc_(opts.PolicyClient ? opts.PolicyClient
                              : std::shared_ptr<policyclient::Client>(&policyclient::Get(), [](auto*) {})),
      c2n_handler_(opts.C2NHandler),
      dial_plan_(opts.DialPlan),
      open_identity_store_([dir = opts.IdentityStoreDir] { return OpenPEMDirStore(dir); }) {
  while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
  dns_cache_ = std::make_shared<dnscache::Resolver>();
  dns_cache_->UseLastGood = true;
  dns_cache_->LookupIPFallback = dnsfallback::MakeLookupFunc(logf_, net_mon_);
  dns_cache_->Logf = logf_;
  // With a test client intercepted_dial_ stays null, which is why fetchServerKeys tests the
  // pointer before loading it.
  httpc_ = opts.HTTPTestClient ? opts.HTTPTestClient
                               : NewHTTPSClient(opts, server_url_, dns_cache_, &intercepted_dial_);
  MutexLock lk(mu_);
  persist_ = persist::PersistView(opts.Persist);
  auth_key_ = opts.AuthKey;
  disco_pub_key_ = opts.DiscoPublicKey;
}

Direct::~Direct() = default;

// The bus client is closed first and its pointer kept, so a repeated Close closes it again. When
// the Noise close fails, the early return also skips the idle HTTPS connections; they are closed
// by the next Close that succeeds.
Error Direct::Close() {
  {
    MutexLock lk(mu_);
    if (bus_client_) bus_client_->Close();
    if (noise_client_) {
      HV_RETURN_IF_ERROR(noise_client_->Close());
    }
    noise_client_.reset();
  }
  httpc_->CloseIdleConnections();
  return Error();
}

bool Direct::SetHostinfo(const corvcfg::Hostinfo& hi) {
  corvcfg::Hostinfo copy = hi;
  copy.NetInfo.reset();
  {
    MutexLock lk(mu_);
    if (copy.Equal(hostinfo_)) return false;
    hostinfo_ = copy;
  }
  Result<std::string> json = wire::Marshal(copy);
  logf_("[v1] HostInfo: %s", json.ok() ? *json : json.error().Message());
  return true;
}

bool Direct::SetNetInfo(const corvcfg::NetInfo& ni) {
  {
    MutexLock lk(mu_);
    // The first call finds no stored value and therefore counts as a change, even for an empty
    // NetInfo.
    if (netinfo_ && WireEqual(*netinfo_, ni)) return false;
    netinfo_ = ni;
  }
  logf_("NetInfo: %v", ni.String());
  return true;
}

bool Direct::SetQKAHead(const std::string& head) {
  {
    MutexLock lk(mu_);
    if (qka_head_ == head) return false;
    qka_head_ = head;
  }
  logf_("qkaHead: %v", head);
  return true;
}

void Direct::SetDiscoPublicKey(const key::DiscoPublic& k) {
  MutexLock lk(mu_);
  disco_pub_key_ = k;
}

bool Direct::SetIPForwardingBroken(bool broken) {
  MutexLock lk(mu_);
  if (ip_forward_broken_ == broken) return false;
  ip_forward_broken_ = broken;
  return true;
}

bool Direct::SetEndpoints(const std::vector<corvcfg::Endpoint>& eps) { return newEndpoints(eps); }

bool Direct::newEndpoints(const std::vector<corvcfg::Endpoint>& eps) {
  MutexLock lk(mu_);
  auto same = [](const corvcfg::Endpoint& a, const corvcfg::Endpoint& b) { return a.Addr == b.Addr && a.Type == b.Type; };
  // The form of std::equal with both end iterators also treats lists of different length as
  // unequal, so a shorter list that is a prefix of the stored one is still a change.
  if (std::equal(eps.begin(), eps.end(), endpoints_.begin(), endpoints_.end(), same)) return false;
  logf_("[v2] client.newEndpoints(%v)", EndpointsText(eps));
  endpoints_ = eps;
  return true;
}

persist::PersistView Direct::GetPersist() {
  MutexLock lk(mu_);
  return persist_;
}

// Puts back together what SetHostinfo and SetNetInfo store apart.
corvcfg::Hostinfo Direct::hostInfoLocked() const {
  corvcfg::Hostinfo hi = hostinfo_;
  hi.NetInfo = netinfo_;
  return hi;
}

std::pair<key::MachinePublic, key::MachinePublic> Direct::serverKeys() {
  MutexLock lk(mu_);
  return {server_legacy_key_, server_noise_key_};
}

// Only the legacy key ends the fetching: an answer carrying just a Noise key is stored, yet the
// next call asks again. The lock is released during the request, so two early callers may both
// fetch, and the later answer replaces both keys.
Error Direct::fetchServerKeys(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (!server_legacy_key_.IsZero()) return Error();
  }
  Result<corvcfg::OverTLSPublicKeyResponse> keys = loadServerPubKeys(ctx, *httpc_, server_url_);
  // Runs before the error return so that a failure updates the warning too. A failure without the
  // flag, such as an unreachable server, clears it just as a success does.
  if (!keys.ok() && intercepted_dial_ && intercepted_dial_->load()) {
    health_.SetUnhealthy(ScreenTimeWarnable(), {});
  } else {
    health_.SetHealthy(ScreenTimeWarnable());
  }
  if (!keys.ok()) return keys.error();
  MutexLock lk(mu_);
  server_legacy_key_ = keys->LegacyPublicKey;
  server_noise_key_ = keys->PublicKey;
  return Error();
}

Result<std::shared_ptr<NoiseClient>> Direct::getNoiseClient() {
  std::shared_ptr<NoiseClient> nc;
  {
    MutexLock lk(mu_);
    if (server_noise_key_.IsZero()) return Error::New("zero serverNoiseKey");
    nc = noise_client_;
  }
  if (nc) return nc;
  // The constant key 0 puts all callers into the same flight. The function takes mu_ only in short
  // blocks, so the key source and the client constructor run without it.
  singleflight::Result<std::shared_ptr<NoiseClient>> r =
      sf_group_.Do(0, [this]() -> Result<std::shared_ptr<NoiseClient>> {
        qv2021::ClientOpts o;
        {
          MutexLock lk(mu_);
          // A creation that finished after this caller looked.
          if (noise_client_) return noise_client_;
          o.ServerPubKey = server_noise_key_;
        }
        // An error here or from NewClient goes to the callers sharing this flight; noise_client_
        // stays unset, so a later call tries again.
        HV_ASSIGN_OR_RETURN(key::MachinePrivate mk, get_machine_priv_key_());
        logf_("[v1] creating new noise client");
        o.ServerURL = server_url_;
        o.PrivKey = mk;
        o.Dialer = dialer_;
        o.DNSCache = dns_cache_;
        o.Logf = logf_;
        o.NetMon = net_mon_;
        o.HealthTracker = health_;
        o.ExtraRootCAs = extra_root_cas_;
        // The plan is loaded anew at each call, so the Noise client sees later changes to it; the
        // captured pointer keeps the planner alive independently of this Direct.
        if (dial_plan_) o.DialPlan = [p = dial_plan_] { return p->Load(); };
        HV_ASSIGN_OR_RETURN(std::shared_ptr<qv2021::Client> c, qv2021::NewClient(o));
        auto created = std::make_shared<QV2021NoiseClient>(std::move(c));
        MutexLock lk(mu_);
        noise_client_ = created;
        return std::shared_ptr<NoiseClient>(created);
      });
  if (r.Err) return r.Err;
  return r.Val;
}

}  // namespace halvern::controlclient
