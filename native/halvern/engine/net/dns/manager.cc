/*
 * Turns each DNS configuration into resolver tables and OS settings, applies them, and answers
 * queries under a cap. Set, the trample event and the retry task all meet in setLocked, which
 * compiles, then configures the resolver, then the OS, with mu_ held throughout. They share
 * config_: whether it is kept or cleared after a failure decides if the trample handler and the
 * retry have anything to apply. Query stays outside that lock and relies on two atomics. Down
 * cancels ctx_, which ends the retry task's wait, and the destructor joins that task.
 */
#include "net/dns/manager.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "base/check.h"
#include "base/sprintf.h"
#include "net/dns/resolver/names.h"
#include "net/dns/startup.h"
#include "version/version.h"

namespace halvern::dns {

namespace {

// The type name of what p points to, for the "using" line.
template <typename T>
std::string dynamicTypeName(const T& v) {
  const char* mangled = typeid(v).name();
  int status = 0;
  // The demangler returns a malloc'ed buffer that is ours to free. On failure it is null, the
  // mangled name is used instead, and free on null does nothing.
  char* s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && s ? s : mangled;
  std::free(s);
  return out;
}

// The addresses of resolvers that are a plain IP on port 53, in order.
std::vector<netip::Addr> toIPsOnly(const ResolverList& rs) {
  std::vector<netip::Addr> out;
  if (!rs) return out;
  for (const wire::Ref<dnstype::Resolver>& r : *rs) {
    if (!r) continue;
    auto [ipp, ok] = r->IPPort();
    if (ok && ipp.port() == 53) out.push_back(ipp.addr());
  }
  return out;
}

// The base configuration's resolvers with an address, else one per name
// server.
ResolverList underlyingResolvers(const OSConfig& base) {
  ResolverList out;
  // Engages the list even if nothing is added, so the caller may dereference the result and ask
  // for empty().
  out.emplace();
  if (base.Resolvers) {
    for (const wire::Ref<dnstype::Resolver>& r : *base.Resolvers) {
      if (r && !r->Addr.empty()) out->push_back(r);
    }
  }
  if (out->empty()) {
    for (const netip::Addr& a : base.Nameservers) out->push_back(dnstype::Resolver{.Addr = a.String()});
  }
  return out;
}

dnsname::FQDN lower(const dnsname::FQDN& n) { return dnsname::FQDN(resolver::rawNameToLower(n)); }

// The ZividEZU parent domain that scoping tolerates without resolvers.
constexpr std::string_view kZividEZUParent = "corvnt";

// True for an empty table. The exception matches the whole suffix only, so a child domain of it
// that has resolvers still gives false.
bool routesRequireNoCustomResolvers(const resolver::Routes& routes) {
  for (const auto& [suffix, list] : routes) {
    if (suffix.WithoutTrailingDot() == kZividEZUParent) continue;
    if (list && !list->empty()) return false;
  }
  return true;
}

}  // namespace

// Bundles the constructor's arguments. make_shared needs a public constructor, and because this
// struct is defined only here, other code cannot build one and has to go through New.
struct Manager::Private {
  logger::Logf logf;
  health::Tracker health;
  std::shared_ptr<resolver::Resolver> resolver;
  std::shared_ptr<OSConfigurator> os;
  std::shared_ptr<const Knobs> knobs;
  std::string goos;
};

struct Manager::Compiled {
  resolver::Config r;
  OSConfig o;
};

std::shared_ptr<Manager> Manager::New(logger::Logf logf, std::shared_ptr<OSConfigurator> os, health::Tracker health,
                                      std::shared_ptr<const resolver::Dialer> dialer,
                                      std::shared_ptr<resolver::ForwardLinkSelector> linkSel,
                                      std::shared_ptr<const Knobs> knobs, std::shared_ptr<eventbus::Bus> bus,
                                      std::string goos) {
  if (!dialer) Fatal("nil Dialer");
  if (!dialer->NetMon) Fatal("Dialer has nil NetMon");
  logf = logger::WithPrefix(std::move(logf), "dns: ");
  resolver::TCPRetriesDisabled tcpRetriesOff;
  if (knobs && knobs->DisableDNSForwarderTCPRetries) tcpRetriesOff = knobs->DisableDNSForwarderTCPRetries;
  auto res = resolver::Resolver::New(logf, std::move(linkSel), std::move(dialer), health, std::move(tcpRetriesOff));
  if (goos.empty()) goos = version::OS();
  auto m = std::make_shared<Manager>(
      Private{logf, std::move(health), std::move(res), std::move(os), std::move(knobs), std::move(goos)});
  m->eventClient_ = bus->Client("dns.Manager");
  // The callback holds the manager weakly: the manager owns the client, so a strong reference in
  // its callback could keep the manager alive for good. Subscribing comes after construction,
  // since the weak pointer needs an owned object.
  eventbus::SubscribeFunc<TrampleDNS>(m->eventClient_, [w = std::weak_ptr<Manager>(m)](const TrampleDNS&) {
    if (auto m = w.lock()) m->onTrample();
  });
  m->logf_("using %s", dynamicTypeName(*m->os_));
  return m;
}

Manager::Manager(Private p)
    : logf_(std::move(p.logf)),
      health_(std::move(p.health)),
      resolver_(std::move(p.resolver)),
      os_(std::move(p.os)),
      knobs_(std::move(p.knobs)),
      goos_(std::move(p.goos)) {
  std::tie(ctx_, ctxCancel_) = WithCancel(Background());
}

Manager::~Manager() {
  ctxCancel_();
  Task t;
  {
    MutexLock l(mu_);
    // The task is moved out under the lock but joined without it, because the task takes mu_
    // itself before it ends; joining with the lock held would deadlock. Cancelling first cuts
    // short a wait of up to 32 seconds.
    t = std::move(retryTask_);
  }
  t.Join();
}

// Reads the switch at each call, so a changed value counts from the next compile on.
bool Manager::knob(std::function<bool()> Knobs::*k) const { return knobs_ && (*knobs_).*k && ((*knobs_).*k)(); }

Error Manager::Set(const Config& cfg) {
  MutexLock l(mu_);
  return setLocked(cfg);
}

Result<OSConfig> Manager::GetBaseConfig() { return os_->GetBaseConfig(); }

Error Manager::setLocked(const Config& cfg) {
  mu_.AssertHeld();
  logf_("Set: %v", cfg.String());
  Result<Compiled> c = compileConfig(cfg);
  if (!c.ok()) {
    // Nothing has been applied at this point, so the resolver and the OS go on with their previous
    // settings.
    config_ = cfg;
    return c.error();
  }
  // Both dumps come before SetConfig, which is given c->r by move.
  logf_("Resolvercfg: %v", logger::ArgWriter{[&](std::string& w) { c->r.WriteToBufioWriter(w); }});
  logf_("OScfg: %v", logger::ArgWriter{[&](std::string& w) { c->o.WriteToBufioWriter(w); }});
  if (Error err = resolver_->SetConfig(std::move(c->r))) {
    config_.reset();
    return err;
  }
  // The resolver already has its tables when the OS is told to send queries to it.
  if (Error err = os_->SetDNS(c->o)) {
    config_.reset();
    health_.SetUnhealthy(osConfigurationSetWarnable(), {{"error", err.Message()}});
    return err;
  }
  health_.SetHealthy(osConfigurationSetWarnable());
  health_.SetHealthy(EmptyBaseConfigWarnable());
  config_ = cfg;
  return Error();
}

// Tries the arrangements from least to most involved and returns at the first that fits: nothing
// for the OS, plain addresses given to the OS, everything through the resolver, one resolver set
// for matching domains, split DNS, and last the OS's own resolvers as the root route.
Result<Manager::Compiled> Manager::compileConfig(const Config& cfg) {
  const bool isWindows = goos_ == "windows", isIOS = goos_ == "ios";
  const bool sandboxedMac = goos_ == "darwin" && isSandboxedMacOS()();
  const bool isApple = isIOS || sandboxedMac;
  const bool splitCapable = os_->SupportsSplitDNS();

  Compiled out;
  resolver::Config& r = out.r;
  OSConfig& o = out.o;
  r.AcceptDNS = cfg.AcceptDNS;
  // Queries are matched in lower case; so are the tables.
  if (cfg.Hosts) {
    for (const auto& [name, addrs] : *cfg.Hosts) {
      r.Hosts.emplace(lower(name), addrs ? *addrs : std::vector<netip::Addr>{});
    }
  }
  for (const dnsname::FQDN& h : cfg.SubdomainHosts.Slice()) r.SubdomainHosts.Add(lower(h));
  resolver::Routes routes;
  if (cfg.Routes) {
    for (const auto& [suffix, list] : *cfg.Routes) {
      // A suffix with resolvers is forwarded, one without is answered locally: corv.net. with an
      // empty list becomes a local domain and gets no route.
      if (list && !list->empty()) {
        routes[suffix] = list;
      } else {
        r.LocalDomains.push_back(lower(suffix));
      }
    }
  }
  std::sort(r.LocalDomains.begin(), r.LocalDomains.end());
  if (cfg.SearchDomains) o.SearchDomains = *cfg.SearchDomains;

  if (!cfg.needsOSResolver()) return out;
  const bool ipv4Only = knob(&Knobs::ForceRegisterZividEZUIPv4Only);
  // The OS can ask these addresses itself, so the resolver gets no routes and is not put in the
  // path.
  if (cfg.hasDefaultIPResolversOnly() && !cfg.hasHostsWithoutSplitDNSRoutes()) {
    o.Nameservers = toIPsOnly(cfg.DefaultResolvers);
    return out;
  }
  if (cfg.hasDefaultResolvers()) {
    // The root suffix catches names that no other route covers.
    routes[dnsname::FQDN(".")] = cfg.DefaultResolvers;
    r.Routes = std::move(routes);
    o.Nameservers = cfg.serviceIPs(ipv4Only);
    return out;
  }
  if (splitCapable && !isWindows && !isApple) {
    if (std::optional<ResolverList> single = cfg.singleResolverSet()) {
      if (std::vector<netip::Addr> ips = toIPsOnly(*single); !ips.empty()) {
        o.Nameservers = std::move(ips);
        o.MatchDomains = cfg.matchDomains();
        return out;
      }
    }
  }
  // Copied, not moved, because the scoping check below still reads routes.
  r.Routes = routes;
  o.Nameservers = cfg.serviceIPs(ipv4Only);

  bool scope = false;
  if (isIOS) scope = !knob(&Knobs::DisableSplitDNSWhenNoCustomResolvers);
  if (sandboxedMac) {
    auto [env, set] = scopeQuad100OnMacOSEnv().Get();
    // On sandboxed macOS a set environment value wins over the knob, and with neither the answer
    // is no; on iOS scoping is on unless its knob turns it off.
    scope = set ? env : knob(&Knobs::ScopeQuad100OnMacOS);
  }
  const bool scopable = scope && routesRequireNoCustomResolvers(routes) && !cfg.requiresPrimaryResolver();
  // iOS does not return here, and sandboxed macOS does so only when scopable; other systems need
  // just split support. Whatever is left needs the OS's base resolvers.
  if (splitCapable && !isIOS && !(isApple && !scopable)) {
    o.MatchDomains = cfg.matchDomains();
    return out;
  }

  Result<OSConfig> base = os_->GetBaseConfig();
  if (!base.ok()) {
    const Error& err = base.error();
    if (Is(err, ErrGetBaseConfigNoResolvers())) {
      health_.SetHealthy(OSConfigurationReadWarnable());
      health_.SetUnhealthy(EmptyBaseConfigWarnable(), {});
      if (!isApple) retryEmptyBaseConfigLocked();
      return err;
    }
    const bool isNoop = dynamic_cast<noopManager*>(os_.get()) != nullptr;
    if (Is(err, ErrGetBaseConfigNotSupported()) &&
        ((!isApple && (isNoop || splitCapable)) || (isIOS && splitCapable && scopable))) {
      health_.SetHealthy(OSConfigurationReadWarnable());
      // Without a base configuration there is no root route, only the suffixes that have resolvers
      // of their own.
      o.MatchDomains = cfg.matchDomains();
      return out;
    }
    health_.SetUnhealthy(OSConfigurationReadWarnable(), {{"error", err.Message()}});
    return err;
  }
  health_.SetHealthy(OSConfigurationReadWarnable());
  ResolverList upstream = underlyingResolvers(*base);
  if (upstream->empty()) {
    if (isApple && scopable) {
      logf_("dns: base config has no resolvers; quad-100 has no upstream for non-corvnet queries");
    } else {
      logf_("no upstream resolvers in OS base config; not taking over DNS");
      health_.SetUnhealthy(EmptyBaseConfigWarnable(), {});
      if (!isApple) retryEmptyBaseConfigLocked();
      // The retry loop recognises this error and keeps waiting on it.
      return errEmptyBaseConfig();
    }
  }
  if (isIOS && splitCapable && scopable) o.MatchDomains = cfg.matchDomains();
  r.Routes[dnsname::FQDN(".")] = std::move(upstream);
  for (const dnsname::FQDN& d : base->SearchDomains) {
    // Keeps the configured domains first and adds only new ones: corv.net, lan plus lan, home
    // gives corv.net, lan, home.
    if (std::find(o.SearchDomains.begin(), o.SearchDomains.end(), d) == o.SearchDomains.end()) {
      o.SearchDomains.push_back(d);
    }
  }
  return out;
}

void Manager::retryEmptyBaseConfigLocked() {
  mu_.AssertHeld();
  // One task at a time. The task's own attempts come back through here when the base is still
  // empty, and must not replace the running retryTask_.
  if (waitingForBaseCfg_) return;
  waitingForBaseCfg_ = true;
  retryTask_ = Go("dns-base-retry", [this] {
    constexpr int kAttempts = 6;
    Duration wait = kSecond;
    int attempt = 0;
    // Waits 1, 2, 4, 8, 16 and 32 seconds, 63 in all. The wait also ends when ctx_ is cancelled,
    // hence the IsDone check before each attempt.
    for (; attempt < kAttempts; attempt++, wait = wait * 2) {
      auto [timer, cancel] = WithTimeout(ctx_, wait);
      Select(Recv(timer.Done()));
      cancel();
      if (ctx_.IsDone()) break;
      Error err = reapplyConfig();
      if (!err) {
        logf_("OS upstream resolvers appeared; DNS configured");
        break;
      }
      if (Is(err, errEmptyBaseConfig())) continue;
      // Means shutdown or no stored configuration. An apply failure clears config_, so it is
      // logged once and the next round ends here.
      if (Is(err, netio::ErrClosed())) break;
      logf_("error reapplying DNS config: %v", err);
    }
    // Equal only when the attempts ran out; a success on the last one breaks with attempt at 5.
    if (attempt == kAttempts) logf_("gave up waiting for OS upstream resolvers");
    MutexLock l(mu_);
    waitingForBaseCfg_ = false;
  });
}

Error Manager::reapplyConfig() {
  MutexLock l(mu_);
  if (ctx_.IsDone() || !config_) return netio::ErrClosed();
  // A copy, because setLocked resets config_ on an apply failure and assigns to it otherwise,
  // while still using its argument.
  const Config cfg = *config_;
  return setLocked(cfg);
}

void Manager::onTrample() {
  MutexLock l(mu_);
  if (!config_) {
    logf_("resolve.conf was trampled, but there is no DNS config");
    return;
  }
  logf_("resolve.conf was trampled, setting existing config again");
  const Config cfg = *config_;
  if (Error err = setLocked(cfg)) logf_("error setting DNS config: %s", err.Message());
}

Result<std::vector<uint8_t>> Manager::Query(const Context& ctx, std::span<const uint8_t> query,
                                            std::string_view family, const netip::AddrPort& from) {
  if (down_.load(std::memory_order_acquire)) return netio::ErrClosed();
  // Counts first and undoes on refusal, so two tasks cannot both take the last slot. The 256th
  // query passes (255 + 1), the 257th is refused at once instead of waiting.
  if (activeQueries_.fetch_add(1, std::memory_order_relaxed) + 1 > kMaxActiveQueries) {
    activeQueries_.fetch_sub(1, std::memory_order_relaxed);
    metricDNSQueryErrorQueue().Add(1);
    return errFullQueue();
  }
  Result<std::vector<uint8_t>> out = resolver_->Query(ctx, query, family, from);
  activeQueries_.fetch_sub(1, std::memory_order_relaxed);
  return out;
}

Error Manager::Down() {
  // Set before anything is closed, so new queries are turned away first; the release pairs with
  // the acquire load in Query.
  down_.store(true, std::memory_order_release);
  ctxCancel_();
  if (Error err = os_->Close()) return err;
  eventClient_->Close();
  resolver_->Close();
  return Error();
}

void Manager::ProbeLocks() {
  { MutexLock l(mu_); }
  resolver_->ProbeLocks();
}

}  // namespace halvern::dns
