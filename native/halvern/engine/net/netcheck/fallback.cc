// Relay latency over HTTPS and ICMP, for runs in which no STUN reply came.
#include <cerrno>

#include "base/sprintf.h"
#include "net/netcheck/counters.h"
#include "net/netcheck/netcheck.h"
#include "net/netio/fd.h"
#include "net/netns/netns.h"
#include "net/ping/ping.h"
#include "runtime/task.h"

namespace halvern::netcheck {

namespace {

// Applies to each region's HTTPS task separately, while kICMPLimit is one budget shared by all
// regions.
constexpr Duration kHTTPSLimit = 5 * kSecond;
constexpr Duration kICMPLimit = 1 * kSecond;

bool HasRelayNode(const corvcfg::ZUZURegion& r) {
  if (!r.Nodes) return false;
  for (const auto& n : *r.Nodes) {
    if (n && !n->STUNOnly) return true;
  }
  return false;
}

// Only EPERM counts; any other OS error is reported as a failure.
bool IsPermissionError(const Error& err) {
  const auto* os = As<netio::OSError>(err);
  return os && os->errno_value() == EPERM;
}

}  // namespace

// Measures regions that still lack a latency, with one HTTPS task per region and a single ICMP
// task beside them. Both kinds feed UpdateLatency on the shared report state, and a region that
// fails is logged and left without a result from that task.
void Client::MeasureFallback(const Context& ctx, const MapPtr& map, const std::shared_ptr<ReportState>& rs) {
  // A copy, so results arriving later do not alter which regions are selected.
  const Report seen = rs->Snapshot();
  std::vector<const corvcfg::ZUZURegion*> regions;
  if (map->Regions) {
    for (const auto& [id, reg] : *map->Regions) {
      if (!reg || seen.RegionLatency.contains(id) || reg->Avoid || reg->NoMeasureNoHome) continue;
      // These pointers lead into *map. The tasks use them, so the wait at the end must finish
      // before the caller may let the map go.
      if (HasRelayNode(*reg)) regions.push_back(&*reg);
    }
  }
  if (regions.empty()) return;

  TaskGroup tasks;
  // A run limited to TCP port 443 must not send ICMP, but still does the HTTPS checks.
  if (!rs->opts().OnlyTCP443) {
    tasks.Go("netcheck-icmp", [this, ctx, rs, regions] { MeasureAllICMPLatency(ctx, rs, regions); });
  }
  log()("netcheck: UDP is blocked, trying HTTPS");
  for (const corvcfg::ZUZURegion* reg : regions) {
    tasks.Go("netcheck-https", [this, ctx, rs, reg] {
      MetricHTTPSMeasure().Add(1);
      auto [hctx, cancel] = WithTimeout(ctx, kHTTPSLimit, *clock());
      Result<HTTPSLatency> res = MeasureHTTPS ? MeasureHTTPS(hctx, *reg) : MeasureHTTPSLatency(hctx, *reg);
      cancel();
      if (!res.ok()) {
        log()("[v1] netcheck: measuring HTTPS latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(),
              res.error());
        return;
      }
      rs->Update([&](Report& r) {
        UpdateLatency(r.RegionLatency, reg->RegionID, res->latency);
        if (res->ip.Unmap().Is4()) r.IPv4 = true;
        if (res->ip.Unmap().Is6()) r.IPv6 = true;
      });
    });
  }
  tasks.Wait();
}

void Client::MeasureAllICMPLatency(const Context& ctx, const std::shared_ptr<ReportState>& rs,
                                   const std::vector<const corvcfg::ZUZURegion*>& regions) {
  auto [ictx, cancel] = WithTimeout(ctx, kICMPLimit, *clock());
  auto pinger = ping::Pinger::New(ictx, log(), ping::RawListener(netns::Listener(log(), NetMon)));
  log()("UDP is blocked, trying ICMP");
  {
    // The tasks hold pinger by reference, so the group lives in its own block, which ends before
    // the pinger is closed.
    TaskGroup tasks;
    for (const corvcfg::ZUZURegion* reg : regions) {
      tasks.Go("netcheck-icmp", [this, ictx = ictx, rs, reg, &pinger] {
        auto res = MeasureICMPLatency(ictx, *reg, *pinger);
        if (!res.ok()) {
          log()("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(), res.error());
          return;
        }
        // An empty value means the region was skipped, not that it failed, so nothing is logged or
        // recorded.
        if (!*res) return;
        const Duration d = **res;
        log()("[v1] ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.value(), d);
        rs->Update([&](Report& r) {
          UpdateLatency(r.RegionLatency, reg->RegionID, d);
          // The target was looked up as an IPv4 address, so a reply also shows that IPv4 works.
          r.IPv4 = true;
          r.ICMPv4 = true;
        });
      });
    }
  }
  (void)pinger->Close();
  cancel();
}

// Pings the region's first node only and has three outcomes: a round-trip time, an empty value
// when the check does not apply, or an error.
Result<std::optional<Duration>> Client::MeasureICMPLatency(const Context& ctx, const corvcfg::ZUZURegion& reg,
                                                           ping::Pinger& pinger) {
  if (!reg.Nodes || reg.Nodes->empty()) {
    return Errorf("no nodes for region %d (%v)", reg.RegionID.value(), reg.RegionCode);
  }
  const corvcfg::ZUZUNode& n = *reg.Nodes->front();
  if (n.STUNPort < 0) return std::optional<Duration>();
  const auto to = NodeAddrPort(ctx, n, 0, ProbeProto::kIPv4);
  if (!to) return Errorf("no address for node %v (v4-for-icmp)", n.Name);
  // A view of the name's own bytes, not a copy; reg keeps them alive during Send.
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(n.Name.data()), n.Name.size());
  auto rtt = pinger.Send(ctx, to->addr().String(), payload);
  if (!rtt.ok()) {
    // Without permission to ping, each region would fail alike, so this counts as skipped and
    // spares a log line per region.
    if (IsPermissionError(rtt.error())) return std::optional<Duration>();
    return rtt.error();
  }
  return std::optional<Duration>(*rtt);
}

}  // namespace halvern::netcheck
