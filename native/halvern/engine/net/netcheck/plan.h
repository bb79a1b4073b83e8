// File: net/netcheck/plan.h
//
// Which STUN probes a run sends, to which relay node and when. A full plan
// probes every measurable region three times per family, 100 ms apart. An
// incremental plan builds on the previous report: the three fastest regions
// and the home region, with retries spaced by each region's previous latency.
//
// A probe set is one region's probes of one family, named
// "region-<id>-v4" or "region-<id>-v6"; the first reply ends its set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "corvcfg/zuzu.h"
#include "net/netcheck/report.h"
#include "net/netmon/state.h"

namespace halvern::netcheck {

enum class ProbeProto : uint8_t { kIPv4 = 0, kIPv6 = 1, kHTTPS = 2 };

// "v4", "v6", "https", or "?".
std::string_view ProbeProtoString(ProbeProto p);

struct Probe {
  Duration delay{0};  // after the set starts
  std::string node;   // the relay node's Name
  ProbeProto proto = ProbeProto::kIPv4;

  friend bool operator==(const Probe&, const Probe&) = default;
};

using ProbePlan = std::map<std::string, std::vector<Probe>>;

inline constexpr Duration kFullRetransmitSpacing = 100 * kMillisecond;
inline constexpr int kFullTriesPerRegion = 3;
inline constexpr int kIncrementalRegions = 3;
inline constexpr Duration kDefaultPrevLatency = 200 * kMillisecond;
inline constexpr Duration kRetransmitExtraSpacing = 50 * kMillisecond;

// The incremental plan from `last`, or the full plan when `last` is null or
// measured no region.
ProbePlan MakeProbePlan(const corvcfg::ZUZUMap& map, const netmon::State& ifs, const Report* last,
                        RegionID preferred);
ProbePlan MakeProbePlanInitial(const corvcfg::ZUZUMap& map, const netmon::State& ifs);

}  // namespace halvern::netcheck
