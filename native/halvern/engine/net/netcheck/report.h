// File: net/netcheck/report.h
//
// `Report`: what one NAT report run found out about the node's network, and
// `RegionLatency`, the per-region latency map with its ordering. A report
// handed out by the client also stays in its history, so holders get it
// read-only (`std::shared_ptr<const Report>`); copies are deep.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "corvcfg/zuzu.h"
#include "net/netip/netip.h"
#include "types/opt/opt.h"

namespace halvern::netcheck {

using RegionID = corvcfg::ZUZURegionID;

// Relay region to latency.
using RegionLatency = std::map<RegionID, Duration>;

// Orders regions for the lowest latency: one with a latency before one
// without, then the lower latency, then the lower region ID. Returns -1, 0
// or 1.
int Compare(const RegionLatency& m, RegionID a, RegionID b);

// Lowers m[id] to d, or enters it.
void UpdateLatency(RegionLatency& m, RegionID id, Duration d);

struct Report {
  Time Now;  // when the run finished, UTC, no monotonic reading

  bool UDP = false;
  bool IPv6 = false;
  bool IPv4 = false;
  bool IPv6CanSend = false;
  bool IPv4CanSend = false;
  bool OSHasIPv6 = false;
  bool ICMPv4 = false;

  opt::Bool MappingVariesByDestIP;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;

  RegionID PreferredZUZU;  // 0: none

  ::halvern::netcheck::RegionLatency RegionLatency;    // lowest by any method
  ::halvern::netcheck::RegionLatency RegionV4Latency;  // lowest IPv4 STUN
  ::halvern::netcheck::RegionLatency RegionV6Latency;  // lowest IPv6 STUN

  std::map<netip::AddrPort, int> GlobalV4Counters;
  std::map<netip::AddrPort, int> GlobalV6Counters;
  netip::AddrPort GlobalV4;  // of the first IPv4 reply
  netip::AddrPort GlobalV6;  // of the latest IPv6 reply

  opt::Bool CaptivePortal;

  // The endpoint candidates: per family the global address when valid, then
  // every other address more than one reply named.
  std::pair<std::vector<netip::AddrPort>, std::vector<netip::AddrPort>> GetGlobalAddrs() const;
  bool AnyPortMappingChecked() const;
};

}  // namespace halvern::netcheck
