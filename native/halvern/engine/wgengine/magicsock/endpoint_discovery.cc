// Own endpoint discovery: coalesced runs of a NAT probe, the NetInfo that
// goes to the coordination server, and the candidate endpoints peers may
// try, repeated every 20 to 26 s while the node has peers and is busy.
#include <random>

#include "base/sprintf.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "net/netmon/interfaces.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

constexpr Duration kPeriodicReSTUNMin = 20 * kSecond;
constexpr Duration kPeriodicReSTUNMax = 26 * kSecond;

// IN_QV_TEST relaxes a production rule: said once when it first matters.
bool InTest(const logger::Logf& logf) {
  static const bool v = [] {
    const char* e = getenv("IN_QV_TEST");
    return e && (std::string_view(e) == "1" || std::string_view(e) == "true");
  }();
  static std::once_flag warned;
  if (v) std::call_once(warned, [&] { logf("magicsock: warning: IN_QV_TEST is set: accepting STUN-less endpoints"); });
  return v;
}

bool SameSet(const std::vector<corvcfg::Endpoint>& a, const std::vector<corvcfg::Endpoint>& b) {
  auto key = [](const corvcfg::Endpoint& e) { return std::make_pair(e.Addr, e.Type.value()); };
  std::set<std::pair<netip::AddrPort, int>> sa, sb;
  for (const auto& e : a) sa.insert(key(e));
  for (const auto& e : b) sb.insert(key(e));
  return sa == sb;
}

opt::Bool OptOf(bool v) {
  opt::Bool b;
  b.Set(v);
  return b;
}

}  // namespace

void Conn::ReSTUN(std::string_view why) {
  MutexLock l(mu_);
  ReSTUNLocked(why);
}

void Conn::ReSTUNLocked(std::string_view why) {
  if (closed_) return;
  Client().restun_calls->Add(1);
  if (private_key_.IsZero() && ever_had_key_) {
    logf_("magicsock: ReSTUN(%q) ignored; stopped, no private key", why);
    return;
  }
  if (endpoints_update_active_) {
    if (want_endpoints_update_ != why) {
      DLogf("[v1] magicsock: ReSTUN: endpoint update active, need another later (%q)", why);
      want_endpoints_update_ = std::string(why);
    }
    return;
  }
  endpoints_update_active_ = true;
  GoRelayTask("update-endpoints", [this, w = std::string(why)] { UpdateEndpoints(w); });
}

void Conn::UpdateEndpoints(std::string why) {
  Client().update_endpoints->Add(1);
  DLogf("[v1] magicsock: starting endpoint update (%s)", why);
  if (no_v4_send_.load() && !only_tcp443_.load()) {
    bool closed = false;
    {
      MutexLock l(mu_);
      closed = closed_;
    }
    if (!closed) {
      logf_("magicsock: last netcheck reported send error. Rebinding.");
      Rebind();
    }
  }
  Result<std::vector<corvcfg::Endpoint>> eps = DetermineEndpoints(relay_ctx_);
  if (!eps.ok()) {
    logf_("magicsock: endpoint update (%s) failed: %v", why, eps.error());
  } else if (SetEndpoints(*eps)) {
    std::string text;
    for (const auto& e : *eps) text += Sprintf("%s%s (%s)", text.empty() ? "" : ", ", e.Addr.String(), e.Type.String());
    logf_("magicsock: endpoints changed: %s", text);
    if (opts_.EndpointsFunc) opts_.EndpointsFunc(*eps);
  }

  MutexLock l(mu_);
  std::string next = std::move(want_endpoints_update_);
  want_endpoints_update_.clear();
  if (!closed_) {
    if (!next.empty()) {
      // Still active: the next run takes over.
      GoRelayTask("update-endpoints", [this, next] { UpdateEndpoints(next); });
      return;
    }
    if (ShouldDoPeriodicReSTUNLocked()) {
      thread_local std::mt19937_64 rng(std::random_device{}());
      const Duration d = kPeriodicReSTUNMin + Duration(std::uniform_int_distribution<int64_t>(
                                                   0, (kPeriodicReSTUNMax - kPeriodicReSTUNMin).count() - 1)(rng));
      if (periodic_restun_timer_) {
        if (Knobs().debug_restun_stop_on_idle()) logf_("resetting existing periodicSTUN to run in %v", d);
        periodic_restun_timer_->Reset(d);
      } else {
        if (Knobs().debug_restun_stop_on_idle()) logf_("scheduling periodicSTUN to run in %v", d);
        periodic_restun_timer_ = clock_->AfterFunc(d, [w = weak_from_this()] {
          if (auto c = w.lock()) c->ReSTUN("periodic");
        });
      }
    } else {
      if (Knobs().debug_restun_stop_on_idle()) logf_("periodic STUN idle");
      StopPeriodicReSTUNTimerLocked();
    }
  }
  endpoints_update_active_ = false;
}

bool Conn::ShouldDoPeriodicReSTUNLocked() {
  if (NetworkDown() || homeless_ || peers_by_id_.empty() || private_key_.IsZero()) return false;
  if (!opts_.IdleFunc) return true;
  const Duration idle = opts_.IdleFunc();
  if (Knobs().debug_restun_stop_on_idle()) logf_("magicsock: periodicReSTUN: idle for %v", SimpleDur(idle));
  return idle <= kSessionActiveTimeout || (opts_.ControlKnobs && opts_.ControlKnobs->ForceBackgroundSTUN.load());
}

void Conn::StopPeriodicReSTUNTimerLocked() {
  if (!periodic_restun_timer_) return;
  periodic_restun_timer_->Stop();
  periodic_restun_timer_.reset();
}

Result<netcheck::ReportPtr> Conn::GetReport(const Context& ctx, const netcheck::MapPtr& m) {
  netcheck::GetReportOpts o;
  o.OnlyTCP443 = only_tcp443_.load();
  o.GetLastZUZUActivity = [tracker = opts_.HealthTracker](netcheck::RegionID r) {
    return tracker.GetZUZURegionReceivedTime(int(r.value()));
  };
  if (opts_.NATProber) return opts_.NATProber(ctx, m, o);
  return net_checker_->GetReport(ctx, m, &o);
}

Result<netcheck::ReportPtr> Conn::UpdateNetInfo(const Context& ctx) {
  std::shared_ptr<const corvcfg::ZUZUMap> m;
  {
    MutexLock l(mu_);
    m = zuzu_map_;
  }
  if (!m || NetworkDown()) return netcheck::ReportPtr(std::make_shared<netcheck::Report>());
  HV_ASSIGN_OR_RETURN(netcheck::ReportPtr report, GetReport(ctx, m));
  {
    MutexLock l(report_mu_);
    last_net_check_report_ = report;
  }
  no_v4_.store(!report->IPv4);
  no_v6_.store(!report->IPv6);
  no_v4_send_.store(!report->IPv4CanSend);

  corvcfg::NetInfo ni;
  auto& lat = ni.ZUZULatency.emplace();
  for (const auto& [id, d] : report->RegionV4Latency) lat[Sprintf("%d-v4", id.value())] = std::chrono::duration<double>(d).count();
  for (const auto& [id, d] : report->RegionV6Latency) lat[Sprintf("%d-v6", id.value())] = std::chrono::duration<double>(d).count();
  ni.MappingVariesByDestIP = report->MappingVariesByDestIP;
  ni.UPnP = report->UPnP;
  ni.PMP = report->PMP;
  ni.PCP = report->PCP;
  ni.WorkingIPv6 = OptOf(report->IPv6);
  ni.OSHasIPv6 = OptOf(report->OSHasIPv6);
  ni.WorkingUDP = OptOf(report->UDP);
  ni.WorkingICMPv4 = OptOf(report->ICMPv4);
  if (port_mapper_) ni.HavePortMap = port_mapper_->HaveMapping();
  ni.PreferredZUZU = corvcfg::ZUZURegionID(MaybeSetNearestZUZU(*report, false));
  CallNetInfoCallback(ni);
  return report;
}

Result<std::vector<corvcfg::Endpoint>> Conn::DetermineEndpoints(const Context& ctx) {
  // Asked before and, when it had none yet, after the probe, which gives a
  // creation started by the first ask time to finish.
  std::optional<netip::AddrPort> port_map;
  auto ask_port_mapper = [&] {
    if (!port_mapper_ || port_map) return;
    if (auto [ext, ok] = port_mapper_->GetCachedMappingOrStartCreatingOne(); ok) port_map = ext;
  };
  ask_port_mapper();
  Result<netcheck::ReportPtr> nr = UpdateNetInfo(ctx);
  if (!nr.ok()) {
    logf_("magicsock.Conn.determineEndpoints: updateNetInfo: %v", nr.error());
    return nr.error();
  }
  ask_port_mapper();
  const netcheck::Report& report = **nr;
  std::vector<corvcfg::Endpoint> eps;
  std::set<netip::AddrPort> already;
  auto add = [&](const netip::AddrPort& ap, corvcfg::EndpointType t) {
    if (Knobs().debug_omit_local_addrs() && t == corvcfg::EndpointLocal) return;
    if (!ap.IsValid() || !already.insert(ap).second) return;
    eps.push_back(corvcfg::Endpoint{ap, t});
  };
  if (port_map) {
    add(*port_map, corvcfg::EndpointPortmapped);
    SetNetInfoHavePortMap();
  }
  const auto [v4, v6] = report.GetGlobalAddrs();
  for (const auto& ap : v4) add(ap, corvcfg::EndpointSTUN);
  for (const auto& ap : v6) add(ap, corvcfg::EndpointSTUN);
  const uint32_t preferred_port = port_.load();
  if (!v4.empty() && report.MappingVariesByDestIP.EqualBool(true) && preferred_port != 0) {
    add(netip::AddrPort(v4[0].addr(), uint16_t(preferred_port)), corvcfg::EndpointSTUN4LocalPort);
  }
  for (const auto& ap : PretendEndpoints()) add(ap, corvcfg::EndpointExplicitConf);

  // Only what the probe and the sources above found is remembered.
  eps = endpoint_tracker_.Update(clock_->Now(), std::move(eps));

  std::vector<netip::AddrPort> statics;
  {
    MutexLock l(mu_);
    statics = static_endpoints_;
  }
  for (const auto& ap : statics) add(ap, corvcfg::EndpointExplicitConf);

  // The sockets listen on the unspecified address: every address of the
  // machine reaches them.
  const uint16_t local_port = pconn4_.Port();
  HV_ASSIGN_OR_RETURN(netmon::LocalAddrs local, netmon::LocalAddresses());
  const std::vector<netip::Addr>& ips = local.regular.empty() && eps.empty() ? local.loopback : local.regular;
  for (const auto& ip : ips) add(netip::AddrPort(ip, local_port), corvcfg::EndpointLocal);
  return eps;
}

bool Conn::SetEndpoints(const std::vector<corvcfg::Endpoint>& eps) {
  const bool any_stun = std::any_of(eps.begin(), eps.end(), [](const auto& e) { return e.Type == corvcfg::EndpointSTUN; });
  MutexLock l(mu_);
  if (!any_stun && !zuzu_map_ && !InTest(logf_)) {
    DLogf("[v1] magicsock: ignoring pre-ZUZU map, STUN-less endpoint update: %v", eps.size());
    return false;
  }
  last_endpoints_time_ = clock_->Now();
  for (auto& [ep, f] : on_endpoint_refreshed_) GoRelayTask("endpoint-refreshed", f);
  on_endpoint_refreshed_.clear();
  const bool same_order = eps.size() == last_endpoints_.size() &&
                          std::equal(eps.begin(), eps.end(), last_endpoints_.begin(), [](const auto& a, const auto& b) {
                            return a.Addr == b.Addr && a.Type == b.Type;
                          });
  if (same_order || SameSet(eps, last_endpoints_)) return false;
  last_endpoints_ = eps;
  return true;
}

void Conn::CallNetInfoCallback(const corvcfg::NetInfo& ni) {
  MutexLock l(mu_);
  if (net_info_last_ && ni.BasicallyEqual(*net_info_last_)) return;
  CallNetInfoCallbackLocked(ni);
}

void Conn::CallNetInfoCallbackLocked(const corvcfg::NetInfo& ni) {
  net_info_last_ = ni;
  if (!net_info_func_) return;
  DLogf("[v1] magicsock: netInfo update: %+v", ni.String());
  GoRelayTask("netinfo-callback", [f = net_info_func_, ni] { f(ni); });
}

void Conn::SetNetInfoHavePortMap() {
  MutexLock l(mu_);
  if (!net_info_last_ || net_info_last_->HavePortMap) return;
  corvcfg::NetInfo ni = *net_info_last_;
  ni.HavePortMap = true;
  CallNetInfoCallbackLocked(ni);
}

void Conn::SetNetInfoCallback(std::function<void(const corvcfg::NetInfo&)> f) {
  HV_CHECK(f != nullptr, "nil NetInfoCallback");
  std::optional<corvcfg::NetInfo> last;
  {
    MutexLock l(mu_);
    last = net_info_last_;
    net_info_func_ = f;
  }
  if (last) f(*last);
}

void Conn::ResetNetInfoLast() {
  MutexLock l(mu_);
  net_info_last_.reset();
}

void Conn::SetStaticEndpoints(std::vector<netip::AddrPort> eps) {
  {
    MutexLock l(mu_);
    if (eps == static_endpoints_) return;
    static_endpoints_ = std::move(eps);
  }
  ReSTUN("static-endpoint-change");
}

void Conn::SetPreferredPort(uint16_t port) {
  if (port_.exchange(port) == port) return;
  if (Error err = RebindSockets(false)) {
    logf_("%v", err);
    return;
  }
  ResetEndpointStates();
}

std::vector<corvcfg::Endpoint> Conn::LastEndpoints() const {
  MutexLock l(mu_);
  return last_endpoints_;
}

Time Conn::LastEndpointsTime() const {
  MutexLock l(mu_);
  return last_endpoints_time_;
}

void Conn::OnEndpointRefreshed(const Endpoint* ep, std::function<void()> f) {
  MutexLock l(mu_);
  on_endpoint_refreshed_[ep] = std::move(f);
}

netcheck::ReportPtr Conn::LastNetCheckReport() const {
  MutexLock l(report_mu_);
  return last_net_check_report_;
}

bool Conn::EndpointUpdateActiveForTesting() const {
  MutexLock l(mu_);
  return endpoints_update_active_;
}

bool Conn::PeriodicReSTUNArmedForTesting() const {
  MutexLock l(mu_);
  return periodic_restun_timer_ != nullptr;
}

}  // namespace halvern::magicsock
