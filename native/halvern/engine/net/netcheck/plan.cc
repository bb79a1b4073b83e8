#include "net/netcheck/plan.h"

#include <algorithm>

#include "base/sprintf.h"

namespace halvern::netcheck {

namespace {

using corvcfg::ZUZUNode;
using corvcfg::ZUZURegion;

// An empty field means the address comes from DNS.
bool NodeMight4(const ZUZUNode& n) {
  if (n.IPv4.empty()) return true;
  auto a = netip::ParseAddr(n.IPv4);
  return a.ok() && a->Is4();
}

bool NodeMight6(const ZUZUNode& n) {
  if (n.IPv6.empty()) return true;
  auto a = netip::ParseAddr(n.IPv6);
  return a.ok() && a->Is6();
}

// Collects the probes of one region into its two sets.
class RegionSets {
 public:
  explicit RegionSets(RegionID id) : id_(id) {}
  void Add(ProbeProto p, Duration delay, const ZUZUNode& n) {
    (p == ProbeProto::kIPv4 ? v4_ : v6_).push_back(Probe{delay, n.Name, p});
  }
  void EnterInto(ProbePlan& plan) {
    if (!v4_.empty()) plan[Sprintf("region-%d-v4", id_.value())] = std::move(v4_);
    if (!v6_.empty()) plan[Sprintf("region-%d-v6", id_.value())] = std::move(v6_);
  }

 private:
  RegionID id_;
  std::vector<Probe> v4_;
  std::vector<Probe> v6_;
};

std::vector<const ZUZUNode*> Nodes(const ZUZURegion& r) {
  std::vector<const ZUZUNode*> out;
  if (!r.Nodes) return out;
  for (const auto& n : *r.Nodes) {
    if (n) out.push_back(&*n);
  }
  return out;
}

// Probes `n` in each family the plan allows; test nodes in both, but never
// where the node's field says "none".
void AddTry(RegionSets& sets, const ZUZUNode& n, Duration delay, bool do4, bool do6) {
  if (n.IPv4 != "none" && (do4 || n.IsTestNode())) sets.Add(ProbeProto::kIPv4, delay, n);
  if (n.IPv6 != "none" && (do6 || n.IsTestNode())) sets.Add(ProbeProto::kIPv6, delay, n);
}

// Measurable regions, fastest first by the previous report.
std::vector<const ZUZURegion*> SortRegions(const corvcfg::ZUZUMap& map, const Report& last, RegionID preferred) {
  std::vector<const ZUZURegion*> out;
  if (map.Regions) {
    for (const auto& [id, reg] : *map.Regions) {
      if (!reg || reg->NoMeasureNoHome) continue;
      if (reg->Avoid && id != preferred) continue;
      out.push_back(&*reg);
    }
  }
  std::stable_sort(out.begin(), out.end(), [&](const ZUZURegion* a, const ZUZURegion* b) {
    return Compare(last.RegionLatency, a->RegionID, b->RegionID) < 0;
  });
  return out;
}

}  // namespace

std::string_view ProbeProtoString(ProbeProto p) {
  switch (p) {
    case ProbeProto::kIPv4:
      return "v4";
    case ProbeProto::kIPv6:
      return "v6";
    case ProbeProto::kHTTPS:
      return "https";
  }
  return "?";
}

ProbePlan MakeProbePlanInitial(const corvcfg::ZUZUMap& map, const netmon::State& ifs) {
  ProbePlan plan;
  if (!map.Regions) return plan;
  for (const auto& [id, reg] : *map.Regions) {
    if (!reg || reg->NoMeasureNoHome) continue;
    const auto nodes = Nodes(*reg);
    if (nodes.empty()) continue;
    RegionSets sets(id);
    for (int t = 0; t < kFullTriesPerRegion; ++t) {
      const ZUZUNode& n = *nodes[t % nodes.size()];
      AddTry(sets, n, t * kFullRetransmitSpacing, ifs.HaveV4 && NodeMight4(n), ifs.HaveV6 && NodeMight6(n));
    }
    sets.EnterInto(plan);
  }
  return plan;
}

ProbePlan MakeProbePlan(const corvcfg::ZUZUMap& map, const netmon::State& ifs, const Report* last,
                        RegionID preferred) {
  if (!last || last->RegionLatency.empty()) return MakeProbePlanInitial(map, ifs);
  const bool had4 = !last->RegionV4Latency.empty();
  const bool had6 = !last->RegionV6Latency.empty();
  const bool had_both = ifs.HaveV6 && had4 && had6;

  ProbePlan plan;
  bool planned_home = false;
  const auto regions = SortRegions(map, *last, preferred);
  for (size_t ri = 0; ri < regions.size(); ++ri) {
    const ZUZURegion& reg = *regions[ri];
    const bool is_home = reg.RegionID == preferred;
    if (ri >= kIncrementalRegions) {
      if (preferred.IsZero() || planned_home) break;
      if (!is_home) continue;
    }
    planned_home = planned_home || is_home;

    bool do4 = ifs.HaveV4;
    bool do6 = ifs.HaveV6;
    int tries = 2;
    if (ri >= 2 && !is_home) {
      tries = 1;
      if (had_both) {
        do4 = do4 && ri % 2 == 0;
        do6 = do6 && ri % 2 == 1;
      }
      if (!had6) do6 = false;
    }
    const auto nodes = Nodes(reg);
    if (ifs.HaveV6 && std::any_of(nodes.begin(), nodes.end(), [](const ZUZUNode* n) {
          return n->IPv6 != "none" && NodeMight6(*n);
        })) {
      do6 = true;
    }
    if (is_home) tries = 4;

    const auto prev_it = last->RegionLatency.find(reg.RegionID);
    Duration prev = prev_it == last->RegionLatency.end() ? Duration(0) : prev_it->second * 120 / 100;
    if (prev == Duration(0)) prev = kDefaultPrevLatency;

    RegionSets sets(reg.RegionID);
    for (int t = 0; t < tries; ++t) {
      if (nodes.empty()) continue;
      if (t >= 1 && !had6) do6 = false;
      const Duration delay = t <= 1 ? t * prev : t * (prev + kRetransmitExtraSpacing);
      AddTry(sets, *nodes[t % nodes.size()], delay, do4, do6);
    }
    sets.EnterInto(plan);
  }
  return plan;
}

}  // namespace halvern::netcheck
