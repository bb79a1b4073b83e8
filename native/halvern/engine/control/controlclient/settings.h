// File: control/controlclient/settings.h
//
// Package-level settings of the coordination client, created once per
// process on first use: the debug knobs, the client metrics, the Screen
// Time health warning, the events the client publishes and the counter that
// numbers clients.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"
#include "health/health.h"
#include "runtime/callback_pool.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::controlclient {

// Debug switches read from the environment at each call.
struct devKnobs {
  std::function<bool()> DumpRegister;        // "QV_DEBUG_REGISTER"
  std::function<bool()> DumpNetMaps;         // "QV_DEBUG_MAP" above 0
  std::function<bool()> DumpNetMapsVerbose;  // "QV_DEBUG_MAP" above 1
  std::function<bool()> ForceProxyDNS;       // "QV_DEBUG_PROXY_DNS"
  std::function<bool()> StripEndpoints;      // "QV_DEBUG_STRIP_ENDPOINTS"
  std::function<bool()> StripHomeZUZU;       // "QV_DEBUG_STRIP_HOME_ZUZU"
  std::function<bool()> StripCaps;           // "QV_DEBUG_STRIP_CAPS"
  std::function<bool()> PatchifyPeer;        // "QV_DEBUG_PATCHIFY_PEER"
  std::function<bool()> PatchifyPeerMiss;    // "QV_DEBUG_PATCHIFY_PEER_MISS"
};
const devKnobs& DevKnob();

// The client metrics of the package, registered by name on first use.
struct Metrics {
  clientmetric::Metric* AutoStatusQueued;
  clientmetric::Metric* AutoStatusQueueSkippable;
  clientmetric::Metric* AutoStatusQueueSkipped;
  clientmetric::Metric* MapRequestsActive;  // a gauge
  clientmetric::Metric* MapRequests;
  clientmetric::Metric* MapRequestsLite;
  clientmetric::Metric* MapRequestsPoll;
  clientmetric::Metric* MapResponseMessage;
  clientmetric::Metric* MapResponsePing;
  clientmetric::Metric* MapResponseKeepAlive;
  clientmetric::Metric* MapResponseMap;
  clientmetric::Metric* MapResponseMapDelta;
  clientmetric::Metric* SetDNS;
  clientmetric::Metric* SetDNSError;
  clientmetric::Metric* PatchZUZU;
  clientmetric::Metric* PatchEndpoints;
  clientmetric::Metric* PatchCapVer;
  clientmetric::Metric* PatchKey;
  clientmetric::Metric* PatchDiscoKey;
  clientmetric::Metric* PatchOnline;
  clientmetric::Metric* PatchLastSeen;
  clientmetric::Metric* PatchKeyExpiry;
  clientmetric::Metric* PatchCapMap;
  clientmetric::Metric* PatchKeySig;
  clientmetric::Metric* PatchifiedPeer;
  clientmetric::Metric* PatchifiedPeerEqual;
  clientmetric::Metric* MapResponseHandledIncrementally;
  clientmetric::Metric* MapResponseHandledFullRebuild;
};
const Metrics& metrics();

// "macos-screen-time-controlclient": the operating system's content filter
// seems to block the coordination server.
const health::Warnable* ScreenTimeWarnable();

// The server's default for automatic updates, as one client heard it.
struct AutoUpdate {
  static constexpr std::string_view kTypeName = "controlclient.AutoUpdate";
  int64_t ClientID = 0;
  bool Value = false;
};

// The server's clock, as one client heard it.
struct ControlTime {
  static constexpr std::string_view kTypeName = "controlclient.ControlTime";
  int64_t ClientID = 0;
  Time Value;
};

// The next client's number: 1 for the first client of the process.
int64_t nextControlClientID();

// Shared workers for work that outlives the client that starts it (ping
// answers, letting go of a queue from its own worker), so such work does not
// start a thread each time. Lives for the rest of the process.
CallbackPool& backgroundWork();

}  // namespace halvern::controlclient
