// File: wgengine/netstack/netstack.cc
//
// Creation, start and close of the glue, and the stack's addresses.
#include "wgengine/netstack/netstack.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/ipset/ipset.h"
#include "net/qvaddr/qvaddr.h"
#include "net/qvtun/mtu.h"
#include "platform/tcpip/netip_conv.h"
#include "platform/tcpip/wire.h"
#include "wgengine/netstack/metrics.h"

namespace halvern::netstack {

namespace {

Mutex g_stacks_mu;
std::set<Impl*>& StacksForMetrics() {
  static auto* s = new std::set<Impl*>();
  return *s;
}

void RegisterDroppedAttemptsMetric() {
  static const bool done = [] {
    clientmetric::NewCounterFunc("netstack_tcp_forward_dropped_attempts", [] {
      MutexLock lk(g_stacks_mu);
      uint64_t sum = 0;
      for (Impl* ns : StacksForMetrics()) {
        const uint64_t v = ns->stack()->stats().tcp_forward_max_in_flight_drop.load();
        const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        sum = (v > max - sum) ? max : sum + v;
      }
      return static_cast<int64_t>(sum);
    });
    return true;
  }();
  (void)done;
}

tcpip::IpAddress ToStack(const netip::Addr& a) { return tcpip::FromNetip(a.Unmap().Is4() ? a.Unmap() : a); }

bool IsV4Broadcast(const netip::Prefix& p) {
  return p.bits() == 32 && p.addr() == netip::Addr::From4({255, 255, 255, 255});
}

}  // namespace

clientmetric::Metric* MetricPerClientDropped() {
  static clientmetric::Metric* m = clientmetric::NewCounter("netstack_tcp_forward_dropped_attempts_per_client");
  return m;
}
clientmetric::Metric* MetricViaHostScopedDropped() {
  static clientmetric::Metric* m = clientmetric::NewCounter("netstack_via_host_scoped_dropped");
  return m;
}
clientmetric::Metric* MetricMeshDstRefused() {
  static clientmetric::Metric* m = clientmetric::NewCounter("netstack_mesh_dst_refused");
  return m;
}

const Knobs& knobs() {
  static const Knobs k = [] {
    Knobs k;
    k.debug = envknob::RegisterBool("QV_DEBUG_NETSTACK")();
    k.keepalive_idle = envknob::RegisterDuration("QV_NETSTACK_KEEPALIVE_IDLE")();
    k.keepalive_interval = envknob::RegisterDuration("QV_NETSTACK_KEEPALIVE_INTERVAL")();
    return k;
  }();
  return k;
}

std::optional<uint16_t> LoopbackPortKnob() {
  const std::string s = envknob::Getenv("QV_DEBUG_NETSTACK_LOOPBACK_PORT");
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9' || v > 65535) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

int LossRecoveryKnob() { return envknob::Getenv("QV_NETSTACK_ENABLE_RACK") == "true" ? 1 : 0; }

netip::Addr netaddrIPFromNetstackIP(const tcpip::IpAddress& a) {
  if (!a.IsValid()) return {};
  return tcpip::ToNetip(a).Unmap();
}

std::pair<netip::AddrPort, bool> ipPortOfNetstackAddr(const tcpip::IpAddress& a, uint16_t port) {
  if (!a.IsValid()) return {{}, false};
  return {netip::AddrPort(tcpip::ToNetip(a), port), true};
}

std::string stringifyTEI(const tcpip::TransportId& id) {
  return Sprintf("%s -> %s", tcpip::JoinHostPort(id.remote_address, id.remote_port),
                 tcpip::JoinHostPort(id.local_address, id.local_port));
}

Impl::Impl(logger::Logf logf, std::shared_ptr<qvtun::Wrapper> tundev, std::shared_ptr<wgengine::Engine> e,
           std::shared_ptr<magicsock::Conn> mc, std::shared_ptr<qvdial::Dialer> dialer,
           std::shared_ptr<dns::Manager> dns, std::shared_ptr<proxymap::Mapper> pm,
           std::shared_ptr<qvtime::Clock> clock)
    : logf_(std::move(logf)),
      tundev_(std::move(tundev)),
      e_(std::move(e)),
      mc_(std::move(mc)),
      dialer_(std::move(dialer)),
      dns_(std::move(dns)),
      pm_(std::move(pm)),
      clock_(std::move(clock)) {}

Impl::~Impl() { Close(); }

Result<std::shared_ptr<Impl>> Impl::Create(logger::Logf logf, std::shared_ptr<qvtun::Wrapper> tundev,
                                           std::shared_ptr<wgengine::Engine> e, std::shared_ptr<magicsock::Conn> mc,
                                           std::shared_ptr<qvdial::Dialer> dialer,
                                           std::shared_ptr<dns::Manager> dns, std::shared_ptr<proxymap::Mapper> pm,
                                           std::shared_ptr<qvtime::Clock> clock) {
  if (!mc) return Error::New("nil magicsock.Conn");
  if (!tundev) return Error::New("nil tundev");
  if (!logf) return Error::New("nil logger");
  if (!e) return Error::New("nil Engine");
  if (!pm) return Error::New("nil proxymap.Mapper");
  if (!dialer) return Error::New("nil Dialer");
  (void)knobs();
  RegisterDroppedAttemptsMetric();

  std::shared_ptr<Impl> ns(new Impl(std::move(logf), std::move(tundev), std::move(e), std::move(mc),
                                    std::move(dialer), std::move(dns), std::move(pm), clock));
  ns->loopbackPort_ = LoopbackPortKnob();
  std::tie(ns->ctx_, ns->ctxCancel_) = WithCancel(Background());
  ns->SetPredicates(nullptr, nullptr);

  tcpip::StackOptions so;
  so.clock = clock;
  std::shared_ptr<tcpip::Stack> st = tcpip::Stack::New(so);
  auto fail = [&st](Error err) -> Error {
    st->Close();
    return err;
  };
  if (Error err = st->SetCongestionControl("cubic")) {
    return fail(Errorf("could not set cubic congestion control: %v", err));
  }
  st->SetRack(LossRecoveryKnob() == 1);
  if (Error err = st->SetTcpReceiveBufferRange(4096, 1 << 20, 8 << 20)) {
    return fail(Errorf("could not set TCP RX buf size: %v", err));
  }
  if (Error err = st->SetTcpSendBufferRange(4096, 1 << 20, 6 << 20)) {
    return fail(Errorf("could not set TCP TX buf size: %v", err));
  }
  std::weak_ptr<Impl> weak = ns;
  auto link = std::make_shared<linkEndpoint>(qvtun::DefaultTUNMTU(), [weak](const tcpip::PacketBufferPtr& pkt) {
    auto self = weak.lock();
    return self ? self->outboundQueueForPacket(pkt) : 0;
  });
  if (Error err = st->CreateNIC(1, link)) return fail(Errorf("could not create netstack NIC: %v", err));
  (void)st->SetPromiscuousMode(1, true);
  st->SetRouteTable({{tcpip::IpAddress::AnyV4(), 0, 1}, {tcpip::IpAddress::AnyV6(), 0, 1}});
  ns->ipstack_ = std::move(st);
  ns->linkEP_ = std::move(link);

  ns->tundev_->PostFilterPacketInboundFromWireGuard = [weak](packet::Parsed& p, qvtun::Wrapper&, gro::GRO* g) {
    auto self = weak.lock();
    return self ? self->injectInboundHook(p, g) : std::make_pair(filter::Response::kDropSilently, g);
  };
  ns->tundev_->PreFilterPacketOutboundToWireGuardNetstackIntercept = [weak](packet::Parsed& p, qvtun::Wrapper&,
                                                                             gro::GRO* g) {
    auto self = weak.lock();
    return std::make_pair(self ? self->handleLocalPackets(p) : filter::Response::kDropSilently, g);
  };
  {
    MutexLock lk(g_stacks_mu);
    StacksForMetrics().insert(ns.get());
  }
  return ns;
}

Error Impl::Start(std::any backend) {
  if (backend.has_value()) {
    auto* b = std::any_cast<std::shared_ptr<Backend>>(&backend);
    if (b == nullptr) Fatal(Sprintf("unexpected type for LocalBackend: %s", backend.type().name()));
    if (!*b) Fatal("nil LocalBackend");
    lb_ = *b;
  }
  forwardLimiter_ = connlimit::Limiter("netstack", ForwardLimits, logf_);
  std::weak_ptr<Impl> weak = weak_from_this();
  tcpFwd_ = tcpip::TcpForwarder::New(ipstack_, 1 << 20, kMaxInFlightConnectionAttempts,
                                     [weak](std::shared_ptr<tcpip::TcpForwarder::Request> r) {
                                       if (auto self = weak.lock()) {
                                         self->acceptTCP(std::move(r));
                                       } else {
                                         r->Complete(true);
                                       }
                                     });
  ipstack_->SetTcpDefaultHandler([weak](const tcpip::TransportId& id, const tcpip::PacketBufferPtr& pkt) {
    auto self = weak.lock();
    return self ? self->wrapTCPHandle(id, pkt) : false;
  });
  udpFwd_ = tcpip::UdpForwarder::New(ipstack_, [weak](tcpip::UdpForwarder::Request& r) {
    if (auto self = weak.lock()) self->acceptUDP(r);
  });
  ipstack_->SetUdpDefaultHandler([weak](const tcpip::TransportId& id, const tcpip::PacketBufferPtr& pkt) {
    auto self = weak.lock();
    return self ? self->wrapUDPHandle(id, pkt) : false;
  });
  injectTasks_.push_back(halvern::Go("netstack-inject-host", [this] { injectToHost(); }));
  injectTasks_.push_back(halvern::Go("netstack-inject-wg", [this] { injectToWireGuard(); }));
  injectTasks_.push_back(halvern::Go("netstack-inject-loopback", [this] { injectLoopback(); }));
  if (ready_.exchange(true)) Fatal("already started");
  return Error();
}

Error Impl::Close() {
  if (closed_.exchange(true)) return Error();
  {
    MutexLock lk(g_stacks_mu);
    StacksForMetrics().erase(this);
  }
  if (ctxCancel_) ctxCancel_();
  // A stack writer blocked on a full queue would keep the stack's close
  // from detaching the link.
  if (linkEP_) linkEP_->CloseQueues();
  if (ipstack_) ipstack_->Close();
  for (Task& t : injectTasks_) t.Join();
  {
    MutexLock lk(active_mu_);
    while (active_accepts_ > 0) active_cv_.Wait(active_mu_);
  }
  tasks_.Wait();
  if (linkEP_) linkEP_->Drain();
  return Error();
}

Error Impl::TryGo(std::string name, std::function<void()> fn) { return tasks_.TryGo(std::move(name), std::move(fn)); }

void Impl::SetPredicates(AddrPred local, AddrPred vip) {
  if (!local) local = [](const netip::Addr&) { return false; };
  if (!vip) vip = [](const netip::Addr&) { return false; };
  atomicIsLocalIPFunc_.Store(std::make_shared<const AddrPred>(std::move(local)));
  atomicIsVIPServiceIPFunc_.Store(std::make_shared<const AddrPred>(std::move(vip)));
}

bool Impl::isLocalIP(const netip::Addr& ip) const {
  auto f = atomicIsLocalIPFunc_.Load();
  return f && (*f)(ip);
}

bool Impl::isVIPServiceIP(const netip::Addr& ip) const {
  auto f = atomicIsVIPServiceIPFunc_.Load();
  return f && (*f)(ip);
}

void Impl::UpdateNetstackIPs(const netmap::NetworkMap* nm) {
  std::vector<netip::Prefix> self_addrs, self_allowed;
  std::set<netip::Addr> service_addrs;
  if (nm != nullptr) {
    if (nm->SelfNode.Valid()) {
      for (const netip::Prefix& p : *nm->SelfNode->Addresses) self_addrs.push_back(p);
      for (const netip::Prefix& p : *nm->SelfNode->AllowedIPs) self_allowed.push_back(p);
    }
    if (auto m = nm->GetVIPServiceIPMap()) {
      for (const auto& [_, addrs] : *m) {
        for (const netip::Addr& a : *addrs) service_addrs.insert(a);
      }
    }
    auto set = std::make_shared<const std::set<netip::Addr>>(service_addrs);
    SetPredicates(ipset::NewContainsIPFunc(self_addrs),
                  [set](const netip::Addr& a) { return set->count(a) != 0; });
  } else {
    SetPredicates(nullptr, nullptr);
  }

  auto key = [](const netip::Prefix& p) { return std::make_pair(p.addr(), p.bits()); };
  std::map<std::pair<netip::Addr, int>, netip::Prefix> current, wanted;
  for (const auto& [a, bits] : ipstack_->Addresses(1)) {
    const netip::Prefix p(netaddrIPFromNetstackIP(a), bits);
    if (IsV4Broadcast(p)) continue;
    current.emplace(key(p), p);
  }
  for (const netip::Prefix& p : self_addrs) wanted.emplace(key(p), p);
  if (ProcessSubnets) {
    for (const netip::Prefix& p : self_allowed) wanted.emplace(key(p), p);
  }
  for (const netip::Addr& a : service_addrs) {
    const netip::Prefix p(a, a.BitLen());
    wanted.emplace(key(p), p);
  }
  std::vector<netip::Prefix> to_remove, to_add;
  for (const auto& [k, p] : current) {
    if (!wanted.count(k)) to_remove.push_back(p);
  }
  for (const auto& [k, p] : wanted) {
    if (!current.count(k)) to_add.push_back(p);
  }
  {
    MutexLock lk(mu_);
    std::erase_if(to_remove, [this](const netip::Prefix& p) HV_REQUIRES(mu_) {
      return p.IsSingleIP() && connsOpenBySubnetIP_.count(p.addr()) != 0;
    });
  }
  for (const netip::Prefix& p : to_remove) {
    if (Error err = ipstack_->RemoveAddress(1, ToStack(p.addr()))) {
      logf_("netstack: could not deregister IP %s: %v", p.String(), err);
    } else {
      logf_("[v2] netstack: deregistered IP %s", p.String());
    }
  }
  for (const netip::Prefix& p : to_add) {
    if (!p.IsValid()) {
      logf_("netstack: [unexpected] skipping invalid IP (%v/%v)", p.addr(), -1);
      continue;
    }
    if (Error err = ipstack_->AddAddress(1, ToStack(p.addr()), p.bits())) {
      logf_("netstack: could not register IP %s: %v", p.String(), err);
    } else {
      logf_("[v2] netstack: registered IP %s", p.String());
    }
  }
}

void Impl::addSubnetAddress(const netip::Addr& ip) {
  MutexLock lk(mu_);
  if (++connsOpenBySubnetIP_[ip] == 1) {
    (void)ipstack_->AddAddress(1, ToStack(ip), ip.BitLen());
  }
}

void Impl::removeSubnetAddress(const netip::Addr& ip) {
  MutexLock lk(mu_);
  auto it = connsOpenBySubnetIP_.find(ip);
  if (it == connsOpenBySubnetIP_.end()) return;
  if (--it->second <= 0) {
    (void)ipstack_->RemoveAddress(1, ToStack(ip));
    connsOpenBySubnetIP_.erase(it);
  }
}

int Impl::ConnsOpenBySubnetIPForTest(const netip::Addr& ip) {
  MutexLock lk(mu_);
  auto it = connsOpenBySubnetIP_.find(ip);
  return it == connsOpenBySubnetIP_.end() ? 0 : it->second;
}

size_t Impl::PacketsInFlightForTest() {
  MutexLock lk(mu_);
  return packetsInFlight_.size();
}

void Impl::UpdateIPServiceMappings(const std::map<netip::Addr, corvcfg::ServiceName>& m) {
  MutexLock lk(mu_);
  atomicIPVIPServiceMap_.Store(std::make_shared<const std::map<netip::Addr, corvcfg::ServiceName>>(m));
}

void Impl::UpdateActiveVIPServices(const std::vector<std::string>& names) {
  MutexLock lk(mu_);
  std::set<corvcfg::ServiceName> set;
  for (const std::string& n : names) set.insert(corvcfg::AsServiceName(n));
  atomicActiveVIPServices_.Store(std::make_shared<const std::set<corvcfg::ServiceName>>(std::move(set)));
}

std::set<corvcfg::ServiceName> Impl::ActiveVIPServicesForTest() const {
  auto s = atomicActiveVIPServices_.Load();
  return s ? *s : std::set<corvcfg::ServiceName>{};
}

Result<std::shared_ptr<tcpip::TcpConn>> Impl::DialContextTCPWithBind(const Context& ctx, const netip::Addr& local,
                                                                     const netip::AddrPort& remote) {
  return tcpip::DialTCP(*ipstack_, ctx, netip::AddrPort(local, 0), remote);
}

Result<std::shared_ptr<tcpip::UdpConn>> Impl::DialContextUDPWithBind(const Context&, const netip::Addr& local,
                                                                     const netip::AddrPort& remote) {
  return tcpip::DialUDP(*ipstack_, netip::AddrPort(local, 0), remote);
}

}  // namespace halvern::netstack
