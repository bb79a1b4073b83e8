// Sending the STUN probes of a plan and finding each node's address.
#include "base/check.h"
#include "net/netcheck/counters.h"
#include "net/netcheck/netcheck.h"
#include "net/netio/system_resolver.h"

namespace halvern::netcheck {

namespace {

constexpr int kDefaultSTUNPort = 3478;

const corvcfg::ZUZUNode* NamedNode(const corvcfg::ZUZUMap& map, const std::string& name) {
  if (!map.Regions) return nullptr;
  for (const auto& [_, reg] : *map.Regions) {
    if (!reg || !reg->Nodes) continue;
    for (const auto& n : *reg->Nodes) {
      if (n && n->Name == name) return &*n;
    }
  }
  return nullptr;
}

bool FamilyMatches(const netip::Addr& a, ProbeProto proto) {
  return proto == ProbeProto::kIPv4 ? a.Is4() : a.Is6();
}

// A literal address field: the address when it is of the probe's family.
std::optional<netip::Addr> Literal(const std::string& field, ProbeProto proto) {
  auto a = netip::ParseAddr(field);
  if (!a.ok() || !FamilyMatches(*a, proto)) return std::nullopt;
  return *a;
}

}  // namespace

void Client::StartProbes(const Context& ctx, const MapPtr& map, const ProbePlan& plan,
                         const std::shared_ptr<ReportState>& rs, const std::shared_ptr<ProbeSets>& sets) {
  size_t set = 0;
  for (const auto& [_, probes] : plan) {
    for (const Probe& p : probes) {
      const corvcfg::ZUZUNode* n = NamedNode(*map, p.node);
      if (!n) {
        log()("netcheck.runProbe: named node %q not found", p.node);
        continue;
      }
      sets->Schedule(set, rs->clock(), p.delay,
                     [this, ctx, p, node = *n, rs, sets, set] { RunProbe(ctx, p, node, rs, sets, set); });
    }
    ++set;
  }
}

void Client::RunProbe(const Context& ctx, const Probe& p, const corvcfg::ZUZUNode& n,
                      const std::shared_ptr<ReportState>& rs, const std::shared_ptr<ProbeSets>& sets, size_t set) {
  if (!rs->ProbeWouldHelp(p, n)) {
    sets->End(set);
    return;
  }
  const std::optional<netip::AddrPort> to = NodeAddrPort(ctx, n, n.STUNPort, p.proto);
  if (!to) {
    log()("netcheck.runProbe: named node %q has no %v address", n.Name, ProbeProtoString(p.proto));
    return;
  }
  const stun::TxID tx = stun::NewTxID();
  const std::vector<uint8_t> req = stun::Request(tx);
  const Time sent = rs->clock().Now();
  rs->AddInFlight(tx, [weak = std::weak_ptr<ReportState>(rs), weak_sets = std::weak_ptr<ProbeSets>(sets), set, n,
                       sent](const netip::AddrPort& addr) {
    auto state = weak.lock();
    if (!state) return;
    state->AddNodeLatency(n, addr, state->clock().Since(sent));
    if (auto s = weak_sets.lock()) s->End(set);
  });
  if (!SendPacket) {
    rs->Update([](Report& r) { r.IPv4CanSend = r.IPv6CanSend = false; });
    return;
  }
  HV_CHECK(p.proto == ProbeProto::kIPv4 || p.proto == ProbeProto::kIPv6, "bad probe proto");
  const bool v4 = p.proto == ProbeProto::kIPv4;
  (v4 ? MetricSTUNSend4() : MetricSTUNSend6()).Add(1);
  auto sent_n = SendPacket(req, *to);
  if (sent_n.ok() && *sent_n == req.size()) {
    rs->Update([v4](Report& r) { (v4 ? r.IPv4CanSend : r.IPv6CanSend) = true; });
  }
  vlogf("sent to %v", *to);
}

std::optional<netip::AddrPort> Client::NodeAddrPort(const Context& ctx, const corvcfg::ZUZUNode& n, int port,
                                                    ProbeProto proto) {
  if (port < 0 || port > 65535) return std::nullopt;
  if (port == 0) port = kDefaultSTUNPort;
  const auto with_port = [port](const std::optional<netip::Addr>& a) -> std::optional<netip::AddrPort> {
    if (!a) return std::nullopt;
    return netip::AddrPort(*a, static_cast<uint16_t>(port));
  };
  if (proto != ProbeProto::kIPv4 && proto != ProbeProto::kIPv6) return std::nullopt;
  if (!n.STUNTestIP.empty()) {
    auto a = netip::ParseAddr(n.STUNTestIP);
    if (!a.ok() || (proto == ProbeProto::kIPv4) != a->Is4()) return std::nullopt;
    return with_port(*a);
  }
  const std::string& field = proto == ProbeProto::kIPv4 ? n.IPv4 : n.IPv6;
  if (!field.empty()) return with_port(Literal(field, proto));

  std::shared_ptr<dnscache::Resolver> cache;
  {
    MutexLock lk(mu_);
    if (UseDNSCache && !resolver_) {
      resolver_ = std::make_shared<dnscache::Resolver>();
      resolver_->UseLastGood = true;
      resolver_->Logf = log();
    }
    cache = resolver_;
  }
  Result<std::vector<netip::Addr>> addrs = Error();
  if (cache) {
    auto ips = cache->LookupIP(ctx, n.HostName);
    addrs = ips.ok() ? Result<std::vector<netip::Addr>>(ips->all) : ips.error();
  } else {
    addrs = netio::DefaultSystemResolver()->LookupNetIP(ctx, n.HostName);
  }
  if (addrs.ok()) {
    for (const netip::Addr& a : *addrs) {
      if (FamilyMatches(a.Unmap(), proto)) return with_port(a.Unmap());
    }
    return std::nullopt;
  }
  log()("netcheck: DNS lookup error for %q (node %q region %v): %v", n.HostName, n.Name, n.RegionID.value(),
        addrs.error());
  return std::nullopt;
}

}  // namespace halvern::netcheck
