// File: control/controlknobs/controlknobs.h
//
// The switches the coordination server turns on and off for one node
// through its own node's attributes. One `Knobs` exists per engine
// instance; the map session refreshes it from every self node it sees, and
// the parts that consult it read a single switch at the moment they
// decide, so a switch may change under them without notice. An absent
// `Knobs` reads as every switch off.
//
// Every switch is an atomic boolean, read and written from any task, except
// `OneCGNAT`, an atomic tri-state. A refresh stores the switches one by one:
// a reader may see some old and some new while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "corvcfg/ids.h"
#include "types/opt/opt.h"

namespace halvern::controlknobs {

// An opt::Bool that is read and written atomically.
class AtomicOptBool {
 public:
  opt::Bool Load() const;
  void Store(const opt::Bool& v);

 private:
  std::atomic<int8_t> v_{-1};  // -1 unset, 0 false, 1 true
};

struct Knobs {
  // The port mapper does not use UPnP.
  std::atomic<bool> DisableUPnP{false};
  // The WireGuard listen port is chosen at random (port 0) at
  // reconfiguration.
  std::atomic<bool> RandomizeClientPort{false};
  // Set: whether one route covers the whole carrier-grade NAT range; unset
  // leaves that to the engine's own rules.
  AtomicOptBool OneCGNAT;
  // Periodic endpoint discovery goes on while the node is idle.
  std::atomic<bool> ForceBackgroundSTUN{false};
  // Map responses are never applied incrementally.
  std::atomic<bool> DisableDeltaUpdates{false};
  // Peer path-MTU discovery is on.
  std::atomic<bool> PeerMTUEnable{false};
  // The in-network DNS forwarder does not retry a query over TCP.
  std::atomic<bool> DisableDNSForwarderTCPRetries{false};
  std::atomic<bool> SilentDisco{false};
  std::atomic<bool> LinuxForceIPTables{false};
  std::atomic<bool> LinuxForceNfTables{false};
  std::atomic<bool> ProbeUDPLifetime{false};
  // Routes the app connector learns are stored.
  std::atomic<bool> AppCStoreRoutes{false};
  std::atomic<bool> UserDialUseRoutes{false};
  // Without resolvers of its own, the DNS configuration is not split.
  std::atomic<bool> DisableSplitDNSWhenNoCustomResolvers{false};
  std::atomic<bool> DisableLocalDNSOverrideViaNRPT{false};
  std::atomic<bool> DisableCaptivePortalDetection{false};
  // A status update the automatic client would skip is delivered anyway.
  std::atomic<bool> DisableSkipStatusQueue{false};
  std::atomic<bool> DisableHostsFileUpdates{false};
  // Only the IPv4 in-network resolver address is registered.
  std::atomic<bool> ForceRegisterZividEZUIPv4Only{false};
  std::atomic<bool> EmitRuntimeMetrics{false};
  std::atomic<bool> DisableUDPGRO{false};
  std::atomic<bool> DisableUDPGSO{false};
  std::atomic<bool> DisableTUNUDPGRO{false};
  std::atomic<bool> DisableTUNTCPGRO{false};
  std::atomic<bool> NeverGSOEqualTail{false};
  std::atomic<bool> CacheNetworkMaps{false};
  std::atomic<bool> ScopeQuad100OnMacOS{false};
};

// Sets every switch from whether its node attribute is in `attrs` (values
// are not looked at): a missing attribute clears its switch. Does nothing
// for an absent `k`.
void UpdateFromNodeAttributes(Knobs* k, const wire::Nullable<corvcfg::NodeCapMap>& attrs);

// Each field name, in declaration order, to its value: true or false, and
// for OneCGNAT true, false or null. null for an absent `k`.
nlohmann::ordered_json AsDebugJSON(const Knobs* k);

}  // namespace halvern::controlknobs
