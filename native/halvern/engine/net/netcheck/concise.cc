/*
 * Builds the summary by appending "key=value" fields to one string in a fixed order. Several
 * fields appear only when they add something, such as v4 when it is false or v6os when v6 is
 * false, so a missing field carries meaning too. AppendDist adds the per-region latencies last,
 * and only when a home region was chosen.
 */
#include "net/netcheck/concise.h"

#include "base/sprintf.h"

namespace halvern::netcheck {

namespace {

// One port-mapping protocol: "_" unset, its letter when true, nothing when
// false, "x" for any other text.
std::string_view Mark(const opt::Bool& b, std::string_view yes) {
  const std::string& s = b.String();
  if (s.empty()) return "_";
  if (s == "true") return yes;
  if (s == "false") return "";
  return "x";
}

void AppendDist(std::string& out, const Report& r, const corvcfg::ZUZUMap& map) {
  out += " zuzudist=";
  bool first = true;
  auto item = [&](RegionID id, std::string_view fam, Duration d) {
    if (!first) out += ",";
    first = false;
    // Rounds to the nearest millisecond by adding half of one before the division: 12.4 ms prints
    // as 12ms, 12.5 ms as 13ms.
    out += Sprintf("%d%s:%v", id.value(), fam, ((d + kMillisecond / 2) / kMillisecond) * kMillisecond);
  };
  // Walks the map's regions, not the report's, so a latency for a region absent from the map is
  // not printed.
  for (RegionID id : map.RegionIDs()) {
    if (auto it = r.RegionV4Latency.find(id); it != r.RegionV4Latency.end()) item(id, "v4", it->second);
    if (auto it = r.RegionV6Latency.find(id); it != r.RegionV6Latency.end()) item(id, "v6", it->second);
  }
}

}  // namespace

std::string ConciseReport(const Report& r, const corvcfg::ZUZUMap& map, RegionID force) {
  std::string out = Sprintf("udp=%v", r.UDP);
  if (!r.IPv4) out += Sprintf(" v4=%v", r.IPv4);
  if (!r.UDP) out += Sprintf(" icmpv4=%v", r.ICMPv4);
  out += Sprintf(" v6=%v", r.IPv6);
  if (!r.IPv6) out += Sprintf(" v6os=%v", r.OSHasIPv6);
  out += Sprintf(" mapvarydest=%s", r.MappingVariesByDestIP.String());
  if (r.AnyPortMappingChecked()) {
    // UPnP true, PMP false and PCP unset print "portmap=U_".
    out += Sprintf(" portmap=%s%s%s", Mark(r.UPnP, "U"), Mark(r.PMP, "M"), Mark(r.PCP, "C"));
  } else {
    out += " portmap=?";
  }
  if (r.GlobalV4.IsValid()) out += Sprintf(" v4a=%s", r.GlobalV4);
  if (r.GlobalV6.IsValid()) out += Sprintf(" v6a=%s", r.GlobalV6);
  if (!r.CaptivePortal.String().empty()) out += Sprintf(" captiveportal=%s", r.CaptivePortal.String());
  if (!force.IsZero()) out += Sprintf(" force=%d", force.value());
  out += Sprintf(" zuzu=%d", r.PreferredZUZU.value());
  if (!r.PreferredZUZU.IsZero()) AppendDist(out, r, map);
  return out;
}

}  // namespace halvern::netcheck
