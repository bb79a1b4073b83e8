/*
 * Orders relay regions by measured latency, keeps the lowest latency per region, and picks a
 * report's endpoint candidates from its address counters.
 */
#include "net/netcheck/report.h"

namespace halvern::netcheck {

int Compare(const RegionLatency& m, RegionID a, RegionID b) {
  const auto ia = m.find(a);
  const auto ib = m.find(b);
  const bool has_a = ia != m.end();
  const bool has_b = ib != m.end();
  if (has_a != has_b) return has_a ? -1 : 1;
  // Past the check above, both regions have a latency or neither does; testing has_a alone
  // therefore keeps ib from being read at end().
  if (has_a && ia->second != ib->second) return ia->second < ib->second ? -1 : 1;
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

void UpdateLatency(RegionLatency& m, RegionID id, Duration d) {
  auto [it, inserted] = m.try_emplace(id, d);
  if (!inserted && d < it->second) it->second = d;
}

namespace {

std::vector<netip::AddrPort> GlobalAddrs(const netip::AddrPort& global, const std::map<netip::AddrPort, int>& counts) {
  std::vector<netip::AddrPort> out;
  if (global.IsValid()) out.push_back(global);
  for (const auto& [ap, n] : counts) {
    // The global address is usually counted too, so it is skipped here to avoid listing it twice.
    if (n > 1 && ap != global) out.push_back(ap);
  }
  return out;
}

}  // namespace

std::pair<std::vector<netip::AddrPort>, std::vector<netip::AddrPort>> Report::GetGlobalAddrs() const {
  return {GlobalAddrs(GlobalV4, GlobalV4Counters), GlobalAddrs(GlobalV6, GlobalV6Counters)};
}

bool Report::AnyPortMappingChecked() const {
  return !UPnP.String().empty() || !PMP.String().empty() || !PCP.String().empty();
}

}  // namespace halvern::netcheck
